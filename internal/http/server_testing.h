// Helpers for the HTTP server's tests: a Server on a free loopback port, a raw socket
// client for what libcurl will not send, certificates made on the spot, and a capture of
// the log lines the server writes to standard error.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal/http/server.h"

namespace vexlin::http::testing {

using namespace std::chrono_literals;

// A port nobody listens on now: the system's pick for a probe socket.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once some socket listens on `port` (read from /proc/net, so that waiting for
// the server makes no connection of its own).
inline bool Listening(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
    }
  }
  return false;
}

// Waits (at most `limit`) until `done` holds.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline size_t CountDir(const char* path) {
  size_t n = 0;
  DIR* d = ::opendir(path);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}
inline size_t ThreadCount() { return CountDir("/proc/self/task"); }
inline size_t OpenFdCount() { return CountDir("/proc/self/fd"); }

enum class ServeMode { kPlain, kFiles, kConfig };

struct ServerSetup {
  ServeMode mode = ServeMode::kPlain;
  std::string certFile, keyFile;  // kFiles
  TLSConfig config;               // kConfig
  std::chrono::nanoseconds readHeaderTimeout = 30s;
  std::chrono::nanoseconds writeTimeout = 60s;
  std::chrono::nanoseconds bodyReadTimeout = 60s;
  std::chrono::nanoseconds idleTimeout = 90s;
  size_t maxConns = 0;
  std::string addr;  // default 127.0.0.1:<free port>
};

// A Server serving on 127.0.0.1:<free port> on a thread of its own.
class TestServer {
 public:
  using Mode = ServeMode;
  using Setup = ServerSetup;

  explicit TestServer(Handler handler) : TestServer(std::move(handler), ServerSetup()) {}
  TestServer(Handler handler, ServerSetup setup) : setup_(std::move(setup)) {
    port_ = FreePort();
    ServerOptions options;
    options.addr = setup_.addr.empty() ? "127.0.0.1:" + std::to_string(port_) : setup_.addr;
    if (!setup_.addr.empty()) port_ = std::stoi(setup_.addr.substr(setup_.addr.rfind(':') + 1));
    options.handler = std::move(handler);
    options.conn.readHeaderTimeout = setup_.readHeaderTimeout;
    options.conn.writeTimeout = setup_.writeTimeout;
    options.conn.bodyReadTimeout = setup_.bodyReadTimeout;
    options.conn.idleTimeout = setup_.idleTimeout;
    options.maxConns = setup_.maxConns;
    server_ = std::make_unique<Server>(std::move(options));
    if (setup_.mode == Mode::kConfig) server_->SetTLSConfig(setup_.config);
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
    ready_ = WaitFor(
        [this] { return Listening(port_) || result_.wait_for(0s) == std::future_status::ready; });
  }
  ~TestServer() { Stop(); }

  // True when the server listens (false if serving ended at once, e.g. bad files).
  bool listening() const { return ready_ && result_.wait_for(0s) != std::future_status::ready; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return std::string(setup_.mode == Mode::kPlain ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }
  Server& server() { return *server_; }

  // Waits (bounded) for serving to end on its own, e.g. after Close from elsewhere.
  base::Error WaitResult(std::chrono::milliseconds limit = 10s) {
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
  // Closes the server and returns what serving returned.
  base::Error Stop() {
    if (!server_) return final_;
    server_->Close();
    base::Error err = WaitResult();
    server_.reset();  // waits for the connection threads
    return err;
  }

 private:
  Setup setup_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::future<base::Error> result_;
  base::Error final_;
  bool haveResult_ = false;
  bool ready_ = false;
};

// A client socket that sends and reads raw bytes.
class RawClient {
 public:
  // Connects at once unless `connectNow` is false (then call Connect).
  explicit RawClient(int port, const char* ip = "127.0.0.1", bool connectNow = true)
      : port_(port), ip_(ip) {
    v6_ = ip_.find(':') != std::string::npos;
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (connectNow) Connect();
  }
  bool Connect() {
    int rc;
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET6, ip_.c_str(), &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "connect: " << std::strerror(errno);
    return rc == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The receive buffer, before Connect: a small one makes a client that does not read
  // stall the server's writes soon.
  void SetReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // True when the server has ended the connection (EOF or reset) with nothing to read
  // before it; waits at most `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives until the server closes (EOF or reset). Fails the test if the
  // connection is still open after `limit`.
  std::string ReadUntilClose(std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "connection still open; got so far: " << out.substr(0, 300);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads exactly `n` bytes (bounded by `limit`).
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Reads one response with Beast's parser (HEAD: `head` set). Empty on failure.
  boost::beast::http::response<boost::beast::http::string_body> ReadResponse(
      bool head = false, std::chrono::milliseconds limit = 10s) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    parser.skip(head);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!buffered_.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buffered_), ec);
        buffered_.erase(0, used);
        if (parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) {
          ADD_FAILURE() << "bad response: " << ec.message();
          return {};
        }
        if (!ec && used > 0) continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no complete response in time";
        return {};
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        boost::beast::error_code ec;
        if (parser.got_some()) parser.put_eof(ec);
        if (parser.is_done() && !ec) return parser.release();
        ADD_FAILURE() << "connection closed before the response ended";
        return {};
      }
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int port_;
  std::string ip_;
  bool v6_ = false;
  int fd_ = -1;
  std::string buffered_;
};

// Sends the server's log lines (standard error) to a file while alive.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/vexlin-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::string text = Text();
    ::close(fd_);
    ::unlink(path_.c_str());
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured log:\n%s", text.c_str());
  }
  // Reads through the descriptor already open, so that it works even when the test has
  // used up every other one.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  // Waits (bounded) until the log holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return testing::WaitFor([&] { return Text().find(text) != std::string::npos; }, limit);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A self-signed certificate and key made for a test; type "RSA", "EC" or "ED25519".
struct TestKeyPair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;
  std::string keyPEM;             // PKCS#8
  std::string traditionalKeyPEM;  // "RSA PRIVATE KEY" / "EC PRIVATE KEY" where there is one
};

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

inline TestKeyPair MakeKeyPair(const std::string& type) {
  TestKeyPair kp;
  EVP_PKEY* key = type == "RSA"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                  : type == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  kp.key.reset(key, EVP_PKEY_free);
  X509* x = X509_new();
  kp.cert.reset(x, X509_free);
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, type == "ED25519" ? nullptr : EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  kp.certPEM = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.keyPEM = BioText(b);
  if (type != "ED25519") {
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    kp.traditionalKeyPEM = BioText(b);
  }
  return kp;
}

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/vexlin-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One libcurl transfer's outcome.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

inline size_t CurlAppend(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs the transfer set up on `curl`, collecting the headers and body.
inline CurlResult CurlPerform(CURL* curl) {
  CurlResult r;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlAppend);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlAppend);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

inline CurlResult CurlGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  CurlResult r = CurlPerform(curl);
  curl_easy_cleanup(curl);
  return r;
}

// A body source for uploads: `size` bytes of a fixed pattern.
struct PatternSource {
  size_t size;
  size_t sent = 0;
  static size_t Read(char* buf, size_t size, size_t n, void* self) {
    auto* s = static_cast<PatternSource*>(self);
    size_t k = std::min(size * n, s->size - s->sent);
    for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(s->sent + i);
    s->sent += k;
    return k;
  }
  static char PatternByte(size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xff); }
};

// FNV-1a over the pattern's first `size` bytes, to compare with what a handler read.
inline uint64_t PatternDigest(size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(PatternSource::PatternByte(i));
    h *= 1099511628211ull;
  }
  return h;
}

inline uint64_t Digest(std::string_view data, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// What the test handler saw, for checks from the test's thread.
struct HandlerLog {
  std::mutex mu;
  int calls = 0;
  std::string lastWriteError;
};
inline HandlerLog& TheHandlerLog() {
  static HandlerLog log;
  return log;
}

inline std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The handler most tests serve with; the path picks the behaviour.
inline void TestHandler(Request& req, ResponseWriter& w) {
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    ++TheHandlerLog().calls;
  }
  auto write = [&w](std::string_view s) { return w.Write(s.data(), s.size()); };
  if (req.path == "/echo") {
    // The body's length and digest, read in pieces of a size the query may choose.
    size_t piece = req.QueryValue("piece").empty() ? 1 << 20 : std::stoul(req.QueryValue("piece"));
    std::string buf(piece, '\0');
    uint64_t h = 1469598103934665603ull;
    size_t total = 0;
    for (;;) {
      BodyRead r = req.body->Read(buf.data(), buf.size());
      if (r.err) {
        w.WriteHeader(400);
        write("read: " + r.err.text());
        return;
      }
      h = Digest(std::string_view(buf.data(), r.n), h);
      total += r.n;
      if (r.eof) break;
    }
    write("n=" + std::to_string(total) + " d=" + Hex(h));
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
    w.header().Set("Content-Length", std::to_string(n));
    base::Error err = write(body);
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    TheHandlerLog().lastWriteError = err ? err.text() : "";
  } else if (req.path == "/stream") {
    std::string piece(5000, 's');
    for (int i = 0; i < 3; ++i) write(piece);
  } else if (req.path == "/short") {
    w.header().Set("Content-Length", "100");
    write("0123456789");
  } else if (req.path == "/overrun") {
    w.header().Set("Content-Length", "5");
    base::Error err = write("0123456789");
    {
      std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
      TheHandlerLog().lastWriteError = err ? err.text() : "";
    }
    write("hello");
  } else if (req.path == "/noread") {
    write("ok");
  } else if (req.path == "/status") {
    w.WriteHeader(std::stoi(req.QueryValue("code")));
  } else if (req.path == "/close") {
    w.header().Set("Connection", "close");
    write("bye");
  } else {
    w.WriteHeader(404);
    write("no such test path");
  }
}

}  // namespace vexlin::http::testing
