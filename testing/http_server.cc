/*
 * Runs an http::Server on a thread inside the test process and supplies the handler and body
 * reader that tests use with it. Start turns the setup into server options, launches the thread
 * and polls until a port is bound or serving has ended. The thread hands its one result through a
 * promise to WaitResult, which joins it and keeps the error. TestHandler runs on the server's side
 * and shares its log with the test's thread under a mutex.
 */
#include "testing/http_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "testing/bytes.h"
#include "testing/curl.h"
#include "testing/wait.h"

namespace vexlin::testing {

using namespace std::chrono_literals;

TestServer::TestServer(http::Handler handler) : TestServer(std::move(handler), ServerSetup()) {}

TestServer::TestServer(http::Handler handler, ServerSetup setup) : setup_(std::move(setup)) {
  // Port 0: the system picks a free port as the server binds, which the server reports.
  Start(handler, setup_.addr.empty() ? "127.0.0.1:0" : setup_.addr);
}

void TestServer::Start(const http::Handler& handler, const std::string& addr) {
  http::ServerOptions options;
  options.addr = addr;
  options.handler = handler;
  options.conn.readHeaderTimeout = setup_.readHeaderTimeout;
  options.conn.writeTimeout = setup_.writeTimeout;
  options.conn.bodyReadTimeout = setup_.bodyReadTimeout;
  options.conn.idleTimeout = setup_.idleTimeout;
  options.maxConns = setup_.maxConns;
  server_ = std::make_unique<http::Server>(std::move(options));
  haveResult_ = false;
  final_ = {};
  // The TLS configuration has to be in place before the thread below starts serving with it.
  if (setup_.mode == Mode::kConfig) server_->SetTLSConfig(setup_.config);
  // The promise is created in Start but fulfilled when serving ends, so the thread's copy of the
  // pointer keeps it alive after Start has returned.
  auto result = std::make_shared<std::promise<base::Error>>();
  result_ = result->get_future();
  thread_ = std::thread([this, result] {
    switch (setup_.mode) {
      case Mode::kPlain:
        result->set_value(server_->ListenAndServe());
        break;
      case Mode::kFiles:
        result->set_value(server_->ListenAndServeTLS(setup_.certFile, setup_.keyFile));
        break;
      case Mode::kConfig:
        result->set_value(server_->ListenAndServeTLS("", ""));
        break;
    }
  });
  // A ready result ends the wait as well, so a server that fails at once does not cost the full 10
  // s.
  ready_ = WaitFor(
      [&] { return server_->Port() != 0 || result_.wait_for(0s) == std::future_status::ready; },
      10s);
  port_ = server_->Port();
  if (port_ == 0) port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
}

TestServer::~TestServer() { Stop(); }

bool TestServer::Listening() const {
  return ready_ && result_.wait_for(0s) != std::future_status::ready;
}

std::string TestServer::Url(const std::string& path) const {
  return std::string(setup_.mode == Mode::kPlain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

// A future gives up its value only once, so the first successful wait stores it for later calls. A
// timeout stores nothing, and the next call waits again.
base::Error TestServer::WaitResult(std::chrono::milliseconds limit) {
  if (haveResult_) return final_;
  if (result_.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "serving did not end";
    return base::Error::New("serving did not end");
  }
  if (thread_.joinable()) thread_.join();
  if (!haveResult_) {
    final_ = result_.get();
    haveResult_ = true;
  }
  return final_;
}

base::Error TestServer::Stop() {
  // Lets the destructor run after an explicit Stop: the server is gone by then and the kept result
  // is returned.
  if (!server_) return final_;
  // Close comes before the wait because it is what makes the serving call return.
  server_->Close();
  base::Error err = WaitResult();
  server_.reset();  // waits for the connection threads
  return err;
}

BodyDigest ReadAll(http::BodyReader& body, size_t piece) {
  BodyDigest d;
  std::vector<char> buf(piece);
  for (;;) {
    http::BodyRead r = body.Read(buf.data(), buf.size());
    // Each piece's digest starts from the one before, which carries the hash across reads. Bytes
    // are counted before the end is checked, since the last read may bring data too.
    d.hash = Digest(std::string_view(buf.data(), r.n), d.hash);
    d.n += r.n;
    if (r.err) d.err = r.err;
    if (r.eof || r.err) return d;
  }
}

HandlerLog& TheHandlerLog() {
  // Constructed on first use, which the language makes thread-safe, so handler threads and the
  // test share one object.
  static HandlerLog log;
  return log;
}

std::string Hex(uint64_t v) {
  char buf[24];
  // Sixteen digits and the terminator need 17 of the 24 bytes; 255 becomes "00000000000000ff".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

void TestHandler(http::Request& req, http::ResponseWriter& w) {
  {
    // The lock ends with this block. Held longer, it would make concurrent requests wait for each
    // other, and the branches below that lock the same mutex again would deadlock.
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    ++TheHandlerLog().calls;
  }
  auto write = [&w](std::string_view s) { return w.Write(s.data(), s.size()); };
  if (req.path == "/echo") {
    // The body's length and digest, read in pieces of a size the query may choose.
    size_t piece = req.QueryValue("piece").empty() ? 1 << 20 : std::stoul(req.QueryValue("piece"));
    BodyDigest d = ReadAll(*req.body, piece);
    if (d.err) {
      // The status can still be chosen here because nothing of the response has been written yet.
      w.WriteHeader(400);
      write("read: " + d.err.Text());
      return;
    }
    write("n=" + std::to_string(d.n) + " d=" + Hex(d.hash));
  } else if (req.path.rfind("/info", 0) == 0) {
    write(req.method + "|" + req.path + "|" + req.rawQuery + "|" + req.proto + "|" +
          std::to_string(req.contentLength) + "|" + req.remoteAddr + "|" +
          req.header.Get("X-Test"));
  } else if (req.path == "/hello") {
    write("hello");
  } else if (req.path == "/empty") {
  } else if (req.path == "/declared") {
    size_t n = std::stoul(req.QueryValue("n"));
    std::string body(n, 'x');
    for (size_t i = 0; i < n; ++i) body[i] = PatternSource::PatternByte(i);
    w.Header().Set("Content-Length", std::to_string(n));
    base::Error err = write(body);
    // Locked only after the write, so a slow client does not keep the log from other threads.
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    TheHandlerLog().lastWriteError = err ? err.Text() : "";
  } else if (req.path == "/stream") {
    std::string piece(5000, 's');
    for (int i = 0; i < 3; ++i) write(piece);
  } else if (req.path == "/short") {
    w.Header().Set("Content-Length", "100");
    write("0123456789");
  } else if (req.path == "/overrun") {
    w.Header().Set("Content-Length", "5");
    // Ten bytes against a declared 5, so the outcome is logged; the later "hello" is exactly 5
    // bytes long.
    base::Error err = write("0123456789");
    {
      std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
      TheHandlerLog().lastWriteError = err ? err.Text() : "";
    }
    write("hello");
  } else if (req.path == "/noread") {
    write("ok");
  } else if (req.path == "/status") {
    w.WriteHeader(std::stoi(req.QueryValue("code")));
  } else if (req.path == "/close") {
    w.Header().Set("Connection", "close");
    write("bye");
  } else {
    w.WriteHeader(404);
    write("no such test path");
  }
}

}  // namespace vexlin::testing
