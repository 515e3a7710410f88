// ServeHTTP2 driven by libcurl (HTTP/2 with prior knowledge over plain TCP) and by raw
// bytes, through a small TCP Conn of the test's own.
#include "internal/http/http2.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/http/http2_stats.h"
#include "internal/http/http2_testing.h"
#include "testing/bytes.h"
#include "testing/curl.h"
#include "testing/h2_client.h"
#include "testing/h2_server.h"
#include "testing/http_server.h"
#include "testing/keypair.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace vexlin::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BodyDigest;
using testing::ConnectLoopback;
using testing::CountThreads;
using testing::Digest;
using testing::H2Client;
using testing::H2TestServer;
using testing::PerformAll;
using testing::ReadAll;
using testing::SeededBytes;
using testing::TestTls;
using testing::Transfer;
using testing::WaitFor;

// --- Helpers ---

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // OpenSSL writes to the test's sockets with plain write(): a client gone away
    // must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Handler threads of HTTP/2 connections running now.
int64_t RunningHandlers() { return GetHttp2HandlerStats().running; }

// --- Tests ---
// Tests that need several streams on one connection run over TLS: this curl (7.88)
// cannot reuse a cleartext prior-knowledge connection for a second stream.

TEST(Http2Test, StreamsLargeResponseBodies) {
  const std::string big = SeededBytes(8 << 20, 1);
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/one-write") {
      // Declared length, one 8 MiB write: what a download handler does.
      w.Header().Set("Content-Length", std::to_string(big.size()));
      EXPECT_FALSE(w.Write(big.data(), big.size()));
    } else {
      // No declared length, many writes.
      for (size_t off = 0; off < big.size(); off += 100000) {
        EXPECT_FALSE(w.Write(big.data() + off, std::min<size_t>(100000, big.size() - off)));
      }
    }
  });
  for (const char* path : {"/one-write", "/pieces"}) {
    SCOPED_TRACE(path);
    Transfer t(server.Url(path));
    t.Perform();
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    EXPECT_TRUE(t.body == big) << "got " << t.body.size() << " bytes";
    EXPECT_FALSE(t.headers["date"].empty());
    if (std::string(path) == "/one-write") {
      EXPECT_EQ(t.headers["content-length"], "8388608");
    }
  }
  EXPECT_EQ(server.Accepted(), 2);
}

// A handler that reads slowly must make the client wait: what the connection holds for
// it never exceeds the stream's window.
TEST(Http2Test, SlowUploadStaysWithinTheWindow) {
  constexpr int64_t kWindow = 16 << 20;
  const std::string upload = SeededBytes(32 << 20, 2);
  ResetHttp2BodyBufferPeak();
  ASSERT_EQ(GetHttp2BodyBufferStats().buffered, 0);
  std::atomic<bool> windowFilled{false};
  BodyDigest got;
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    EXPECT_EQ(req.contentLength, static_cast<int64_t>(upload.size()));
    // Read nothing until the client has used up the whole window.
    windowFilled = WaitFor([] { return GetHttp2BodyBufferStats().buffered >= kWindow; });
    got = ReadAll(*req.body, 1 << 20);
    w.WriteHeader(204);
  });
  Transfer t(server.Url("/upload"));
  t.Put(upload);
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 204);
  EXPECT_TRUE(windowFilled);
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.n, upload.size());
  EXPECT_EQ(got.hash, Digest(upload));
  EXPECT_LE(GetHttp2BodyBufferStats().peak, kWindow);
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// Handlers that answer without reading the body (a refused upload) must not cost the
// connection its window: five streams each fill their 16 MiB window, more than the
// 64 MiB connection window, and the connection still serves afterwards. Once the answer
// is out the stream is reset with NO_ERROR so that the client stops sending; this curl
// reports that reset of an unfinished upload as a failed transfer, so the uploads'
// results are not checked here.
TEST(Http2Test, UnreadBodiesGiveBackTheirCredit) {
  constexpr int64_t kWindow = 16 << 20;
  std::atomic<int> windowsFilled{0};
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.method == "PUT" &&
            WaitFor([] { return GetHttp2BodyBufferStats().buffered >= kWindow; })) {
          ++windowsFilled;
        }
        w.WriteHeader(403);
      },
      {}, &tls);
  Transfer t(server.Url("/refused"));  // one handle: its connection is reused
  for (int i = 0; i < 5; ++i) {
    t.Put(SeededBytes(24 << 20, i));
    t.uploaded = 0;
    t.Perform();
  }
  EXPECT_EQ(windowsFilled, 5);
  curl_easy_setopt(t.easy, CURLOPT_UPLOAD, 0L);
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 403);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// A request with "Expect: 100-continue" gets its interim answer when the handler first
// reads the body; the client holds the body back until then.
TEST(Http2Test, ExpectContinue) {
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        BodyDigest d = ReadAll(*req.body);
        std::string answer = std::to_string(d.n);
        w.Write(answer.data(), answer.size());
      },
      {}, &tls);
  struct Upload : Transfer {
    using Transfer::Transfer;
    bool continued = false;
  } t(server.Url("/continue"));
  t.Put(std::string(100000, 'c'));
  curl_slist* extra = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, extra);
  // Nothing is sent until an interim 100 has come.
  curl_easy_setopt(
      t.easy, CURLOPT_READFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (!static_cast<Upload*>(self)->continued) return CURL_READFUNC_PAUSE;
        return Transfer::OnRead(p, size, n, self);
      });
  curl_easy_setopt(
      t.easy, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (std::string(p, size * n).rfind("HTTP/2 100", 0) == 0) {
          static_cast<Upload*>(self)->continued = true;
        }
        return Transfer::OnHeader(p, size, n, self);
      });
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, t.easy);
  bool paused = true;
  int running = 1;
  auto end = Clock::now() + 20s;
  while (running > 0 && Clock::now() < end) {
    curl_multi_perform(multi, &running);
    if (t.continued && paused) {
      paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) t.Finished(msg->data.result);
  }
  EXPECT_TRUE(t.continued);
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "100000");
  curl_multi_remove_handle(multi, t.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(extra);
}

// 64 streams on one connection, each handler on its own thread: no handler answers
// before all 64 have started, so one blocked handler must not hold up the others.
TEST(Http2Test, ManyConcurrentStreamsOnOneConnection) {
  constexpr int kStreams = 64;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> allArrived{true};
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        {
          std::unique_lock lock(mu);
          ++arrived;
          cv.notify_all();
          if (!cv.wait_for(lock, 30s, [&] { return arrived == kStreams; })) allArrived = false;
        }
        int i = std::stoi(req.path.substr(req.path.rfind('/') + 1));
        if (req.method == "PUT") {
          BodyDigest d = ReadAll(*req.body, 64 << 10);
          std::string answer = std::to_string(d.n) + " " + std::to_string(d.hash);
          w.Write(answer.data(), answer.size());
        } else {
          std::string body = SeededBytes(256 << 10, i);
          w.Write(body.data(), body.size());
        }
      },
      {}, &tls);
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<Transfer*> all;
  for (int i = 0; i < kStreams; ++i) {
    transfers.push_back(
        std::make_unique<Transfer>(server.Url((i % 2 ? "/put/" : "/get/") + std::to_string(i))));
    if (i % 2) transfers.back()->Put(SeededBytes(512 << 10, i));
    all.push_back(transfers.back().get());
  }
  PerformAll(all);
  EXPECT_TRUE(allArrived);
  for (int i = 0; i < kStreams; ++i) {
    Transfer& t = *transfers[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    if (i % 2) {
      std::string sent = SeededBytes(512 << 10, i);
      EXPECT_EQ(t.body, std::to_string(sent.size()) + " " + std::to_string(Digest(sent)));
    } else {
      EXPECT_TRUE(t.body == SeededBytes(256 << 10, i));
    }
  }
  EXPECT_EQ(server.Accepted(), 1);
}

// A body shorter than its declared length resets that stream only; a write past the
// declared length fails and sends nothing.
TEST(Http2Test, DeclaredLengthIsEnforced) {
  std::mutex mu;
  std::condition_variable cv;
  bool shortDone = false;
  base::Error overErr;
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/short") {
          w.Header().Set("Content-Length", "1000");
          w.Write(std::string(500, 's').data(), 500);
          std::lock_guard lock(mu);
          shortDone = true;
          cv.notify_all();
        } else if (req.path == "/over") {
          w.Header().Set("Content-Length", "10");
          overErr = w.Write(std::string(20, 'o').data(), 20);
          EXPECT_FALSE(w.Write(std::string(10, 'k').data(), 10));
        } else {
          // Answers after the short stream has been reset, on the same connection.
          std::unique_lock lock(mu);
          EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return shortDone; }));
          lock.unlock();
          std::string body = SeededBytes(64 << 10, 3);
          w.Write(body.data(), body.size());
        }
      },
      {}, &tls);
  Transfer shortOne(server.Url("/short")), over(server.Url("/over")), ok(server.Url("/ok"));
  PerformAll({&shortOne, &over, &ok});
  EXPECT_EQ(shortOne.code, CURLE_HTTP2_STREAM) << curl_easy_strerror(shortOne.code);
  EXPECT_EQ(over.code, CURLE_OK) << curl_easy_strerror(over.code);
  EXPECT_EQ(over.body, std::string(10, 'k'));
  EXPECT_EQ(overErr.Text(), "http: wrote more than the declared Content-Length");
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_TRUE(ok.body == SeededBytes(64 << 10, 3));
  EXPECT_EQ(server.Accepted(), 1);
}

// What a request looks like to its handler, and the response forms: HEAD, a status
// only, nothing at all, a status without body, and headers that HTTP/2 cannot carry.
TEST(Http2Test, RequestsAndResponseForms) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    if (req.path == "/echo/a/b") {
      std::string text = req.method + "|" + req.target + "|" + req.path + "|" + req.rawQuery + "|" +
                         req.proto + "|" + req.header.Get("Host") + "|" + req.header.Get("X-Test") +
                         "|" + std::to_string(req.contentLength) + "|" +
                         (req.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "local" : "?");
      w.Write(text.data(), text.size());
    } else if (req.path == "/head") {
      w.Header().Set("Content-Length", "100");
      EXPECT_FALSE(w.Write(std::string(100, 'h').data(), 100));
    } else if (req.path == "/created") {
      w.WriteHeader(201);
    } else if (req.path == "/no-content") {
      w.WriteHeader(204);
    } else if (req.path == "/headers") {
      w.Header().Set("Connection", "close");
      w.Header().Set("Transfer-Encoding", "chunked");
      w.Header().Set("X-Custom", "v1");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("hi", 2);
    }
  });
  struct Case {
    const char* path;
    bool head;
    long status;
    const char* contentLength;  // nullptr: no such header
    std::string body;
  };
  const Case cases[] = {
      {"/echo/a%2Fb?x=1%20&y", false, 200, nullptr,
       "GET|/echo/a%2Fb?x=1%20&y|/echo/a/b|x=1%20&y|HTTP/2.0|127.0.0.1:" +
           std::to_string(server.Port()) + "|yes|0|local"},
      {"/head", true, 200, "100", ""},
      {"/created", false, 201, "0", ""},
      {"/nothing", false, 200, "0", ""},
      {"/no-content", false, 204, nullptr, ""},
      {"/headers", false, 200, nullptr, "hi"},
      {"/bad%zzescape", false, 400, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Transfer t(server.Url(c.path));
    curl_slist* extra = curl_slist_append(nullptr, "X-Test: yes");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, extra);
    if (c.head) curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
    t.Perform();
    curl_slist_free_all(extra);
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, c.body);
    if (c.contentLength) {
      EXPECT_EQ(t.headers["content-length"], c.contentLength);
    } else {
      EXPECT_EQ(t.headers.count("content-length"), 0u);
    }
    EXPECT_FALSE(t.headers["date"].empty());
    if (std::string(c.path) == "/headers") {
      EXPECT_EQ(t.headers["x-custom"], "v1");
      EXPECT_EQ(t.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(t.headers.count("connection"), 0u);
      EXPECT_EQ(t.headers.count("transfer-encoding"), 0u);
    }
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)) - 1);  // not for the bad escape
}

// A handler blocked in a body read or a response write is released with an error when
// the connection is closed from another thread (the server's stop); ServeHTTP2 returns
// only once the handler has, and no thread is left behind.
TEST(Http2Test, CloseReleasesBlockedHandlers) {
  for (bool blockedInRead : {true, false}) {
    SCOPED_TRACE(blockedInRead ? "read" : "write");
    std::thread([] {}).join();  // runtimes start helper threads with the first thread
    const int tasksBefore = CountThreads();
    std::atomic<size_t> progress{0};
    std::atomic<bool> handlerFailed{false};
    {
      H2TestServer server([&](Request& req, ResponseWriter& w) {
        if (blockedInRead) {
          std::vector<char> buf(64 << 10);
          for (;;) {
            BodyRead r = req.body->Read(buf.data(), buf.size());
            progress += r.n;
            if (r.err) handlerFailed = true;
            if (r.err || r.eof) return;
          }
        }
        std::string piece(1 << 20, 'w');
        for (;;) {
          if (w.Write(piece.data(), piece.size())) {
            handlerFailed = true;
            return;
          }
          progress += piece.size();
        }
      });
      // The client stops: an upload that pauses after its first piece, or a download
      // whose receiver pauses.
      Transfer t(server.Url("/blocked"));
      if (blockedInRead) {
        t.Put(std::string(64 << 10, 'r'));
        curl_easy_setopt(t.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1 << 30));
        curl_easy_setopt(
            t.easy, CURLOPT_READFUNCTION,
            +[](char* p, size_t size, size_t n, void* self) -> size_t {
              auto* tr = static_cast<Transfer*>(self);
              if (tr->uploaded > 0) return CURL_READFUNC_PAUSE;
              return Transfer::OnRead(p, size, n, self);
            });
      } else {
        curl_easy_setopt(
            t.easy, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t, size_t, void*) -> size_t { return CURL_WRITEFUNC_PAUSE; });
      }
      CURLM* multi = curl_multi_init();
      curl_multi_add_handle(multi, t.easy);
      int running = 0;
      auto end = Clock::now() + 20s;
      while (progress == 0 && Clock::now() < end) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
      }
      EXPECT_GT(progress, 0u);
      server.CloseConnections();
      EXPECT_TRUE(server.WaitServed(1));
      EXPECT_TRUE(handlerFailed);
      curl_multi_remove_handle(multi, t.easy);
      curl_multi_cleanup(multi);
    }
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == tasksBefore; }))
        << CountThreads() << " threads, " << tasksBefore << " before";
  }
}

// A stream the client resets releases its handler; the connection carries on.
TEST(Http2Test, ClientResetReleasesHandler) {
  std::atomic<bool> reading{false};
  std::atomic<bool> released{false};
  std::string releaseErr;
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/upload") {
          std::vector<char> buf(64 << 10);
          for (;;) {
            BodyRead r = req.body->Read(buf.data(), buf.size());
            if (r.n > 0) reading = true;
            if (r.err) {
              releaseErr = r.err.Text();
              released = true;
            }
            if (r.err || r.eof) return;
          }
        }
        w.Write("ok", 2);
      },
      {}, &tls);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Transfer upload(server.Url("/upload"));
  upload.Put(std::string(64 << 10, 'u'));
  curl_easy_setopt(upload.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1 << 30));
  curl_easy_setopt(
      upload.easy, CURLOPT_READFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (static_cast<Transfer*>(self)->uploaded > 0) return CURL_READFUNC_PAUSE;
        return Transfer::OnRead(p, size, n, self);
      });
  curl_multi_add_handle(multi, upload.easy);
  int running = 0;
  auto end = Clock::now() + 20s;
  while (!reading && Clock::now() < end) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  ASSERT_TRUE(reading);
  curl_multi_remove_handle(multi, upload.easy);  // RST_STREAM

  Transfer next(server.Url("/next"));
  curl_multi_add_handle(multi, next.easy);
  do {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0 && Clock::now() < end);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == next.easy) next.Finished(msg->data.result);
  }
  EXPECT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
  EXPECT_EQ(next.body, "ok");
  EXPECT_TRUE(WaitFor([&] { return released.load(); }));
  EXPECT_EQ(releaseErr.rfind("http2: stream reset", 0), 0u) << releaseErr;
  EXPECT_EQ(server.Accepted(), 1);
  curl_multi_remove_handle(multi, next.easy);
  curl_multi_cleanup(multi);
}

// Raw bytes that are not (or stop being) HTTP/2: the connection ends cleanly and no
// handler runs.
TEST(Http2Test, MalformedInputEndsTheConnection) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"garbage instead of a preface", std::string(100, '\xff')},
      {"garbage after the preface", preface + std::string(100, '\xff')},
      {"bad header block", preface + settings +
                               std::string("\x00\x00\x05\x01\x05\x00\x00\x00\x01", 9) +
                               std::string(5, '\xff')},
      {"frame cut short",
       preface + settings + std::string("\x00\x40\x00\x00\x00\x00\x00\x00\x01", 9) + "abc"},
  };
  std::atomic<int> calls{0};
  H2TestServer server([&](Request&, ResponseWriter&) { ++calls; },
                      ConnOptions{.readHeaderTimeout = 5s});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(server.WaitServed(++n));
    // The server has closed its side: reading ends (after any GOAWAY) without waiting.
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ssize_t r = 1;
    while (r > 0 && ::poll(&p, 1, 10000) == 1) r = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(r, 0);
    ::close(fd);
  }
  EXPECT_EQ(calls, 0);
}

// The preface and the first request must come within the request-header time-out; after
// that an idle connection stays open.
TEST(Http2Test, RequestHeaderTimeout) {
  constexpr auto kTimeout = 300ms;
  const Handler handler = [](Request&, ResponseWriter& w) { w.Write("ok", 2); };
  {
    H2TestServer server(handler, ConnOptions{.readHeaderTimeout = kTimeout});
    // Nothing at all, then only the preface and SETTINGS: both time out.
    const std::string openings[] = {
        "",
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33)};
    int n = 0;
    for (const std::string& opening : openings) {
      int fd = ConnectLoopback(server.Port());
      ASSERT_GE(fd, 0);
      if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      auto start = Clock::now();
      EXPECT_TRUE(server.WaitServed(++n));
      EXPECT_GE(Clock::now() - start, kTimeout - 50ms);
      ::close(fd);
    }
  }

  // A connection that has carried a request outlives the time-out while idle. (TLS:
  // this curl cannot reuse a cleartext prior-knowledge connection.)
  TestTls tls;
  H2TestServer server(handler, ConnOptions{.readHeaderTimeout = kTimeout}, &tls);
  Transfer t(server.Url("/a"));
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  std::this_thread::sleep_for(3 * kTimeout);  // idle on purpose: nothing to await
  EXPECT_EQ(server.Served(), 0);
  curl_easy_setopt(t.easy, CURLOPT_URL, server.Url("/b").c_str());
  t.body.clear();
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.body, "ok");
  long connects = -1;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);  // the same connection again
}

// A client that stops inside a frame, after a first request, holds up the whole
// connection: it ends once the header time-out passes without a byte.
TEST(Http2Test, AFrameCutShortEndsTheConnection) {
  constexpr auto kTimeout = 300ms;
  const Handler handler = [](Request&, ResponseWriter& w) { w.Write("ok", 2); };
  H2TestServer server(handler, ConnOptions{.readHeaderTimeout = kTimeout});
  int fd = ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  // The preface, SETTINGS, a GET of "/" (HPACK: :method GET, :scheme http, :path /,
  // :authority "a"), then a HEADERS frame that announces 50 bytes and brings 3.
  const std::string bytes =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33) +
      std::string("\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x86\x84\x41\x01\x61", 15) +
      std::string("\x00\x00\x32\x01\x05\x00\x00\x00\x03\x82\x86\x84", 12);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  auto start = Clock::now();
  EXPECT_TRUE(server.WaitServed(1));
  EXPECT_GE(Clock::now() - start, kTimeout - 50ms);
  // The first request was answered before the end.
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(r));
  EXPECT_NE(got.find("ok"), std::string::npos);
  ::close(fd);
}

// --- Bounds on what one client can hold ---

// How many lines of `log` contain every one of `parts`.
int LinesWith(const std::string& log, const std::vector<std::string>& parts) {
  int n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// A client that never opens its flow-control window: every response stops after its
// head. After the write time-out each such stream is reset, its handler's Write fails
// and its thread ends; meanwhile another connection is served, and the stalled
// connection itself serves on.
TEST(Http2Test, StalledResponsesAreReset) {
  constexpr int kStreams = 4;
  const int64_t runningBefore = RunningHandlers();
  std::mutex mu;
  std::vector<std::string> writeErrors;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/small") {
          EXPECT_FALSE(w.Write("ok", 2));
          return;
        }
        std::string big(1 << 20, 'z');
        base::Error err = w.Write(big.data(), big.size());
        std::lock_guard lock(mu);
        writeErrors.push_back(err ? err.Text() : "no error");
      },
      ConnOptions{.writeTimeout = 300ms});
  ::testing::internal::CaptureStderr();
  H2Client stalled(server.Port(), {.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}});
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(stalled.Submit("GET", "/big"));
  EXPECT_TRUE(stalled.Pump([&] {
    for (int32_t id : ids) {
      if (stalled.StreamOf(id).status == 0) return false;
    }
    return true;
  }));

  Transfer other(server.Url("/small"));
  other.Perform();
  EXPECT_EQ(other.code, CURLE_OK) << curl_easy_strerror(other.code);
  EXPECT_EQ(other.body, "ok");

  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    const H2Client::Stream& s = stalled.Await(id);
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.reset);
    EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(s.body, "");
  }
  EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));

  // A stream given a window is served on the same connection. Its HEADERS go first:
  // a WINDOW_UPDATE may not open a stream.
  int32_t next = stalled.Submit("GET", "/small");
  stalled.Collect();
  stalled.WindowUpdate(next, 1024);
  const H2Client::Stream& n = stalled.Await(next);
  EXPECT_EQ(n.status, 200);
  EXPECT_EQ(n.body, "ok");

  std::string log = ::testing::internal::GetCapturedStderr();
  for (int32_t id : ids) {
    EXPECT_EQ(LinesWith(log, {"http2: stream " + std::to_string(id) + " from 127.0.0.1:",
                              " made no progress sending its response for 300ms; resetting it"}),
              1)
        << log;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(writeErrors,
            std::vector<std::string>(
                kStreams, "http2: stream made no progress sending its response for 300ms"));
}

// The last write of a small answer is copied, so its handler ends before the client has
// taken a byte, and may reuse its buffer at once; a connection holds at most 256 KiB of
// such copies, and handlers past that wait in their write as larger writes do.
TEST(Http2Test, SmallLastWritesAreCopiedWithinTheConnectionsRoom) {
  constexpr int kStreams = 8;
  constexpr size_t kAnswer = 64 * 1024;
  const int64_t runningBefore = RunningHandlers();
  std::atomic<int> returned{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    std::string answer = SeededBytes(kAnswer, std::stoi(req.path.substr(1)));
    w.Header().Set("Content-Length", std::to_string(kAnswer));
    EXPECT_FALSE(w.Write(answer.data(), answer.size()));
    answer.assign(kAnswer, 'x');  // the buffer is the handler's again
    returned++;
  });
  // A client that takes nothing: every answer waits for its window.
  H2Client client(server.Port(), {.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}});
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.Submit("GET", "/" + std::to_string(i)));
  ASSERT_TRUE(client.Pump(
      [&] { return returned == 4 && RunningHandlers() - runningBefore == kStreams - 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(returned, 4) << "more copies than the connection's room";

  for (int32_t id : ids) client.WindowUpdate(id, kAnswer);
  client.WindowUpdate(0, kStreams * kAnswer);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const H2Client::Stream& s = client.Await(ids[i]);
    EXPECT_EQ(s.status, 200);
    EXPECT_FALSE(s.reset);
    EXPECT_TRUE(s.body == SeededBytes(kAnswer, i)) << "got " << s.body.size() << " bytes";
  }
  EXPECT_EQ(returned, kStreams);
  EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
}

// A request body that stops coming: the handler's Read fails after the body-read
// time-out and the stream is reset.
TEST(Http2Test, StalledRequestBodyIsReset) {
  const int64_t runningBefore = RunningHandlers();
  std::atomic<bool> done{false};
  size_t got = 0;
  std::string readErr, writeErr;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        BodyDigest d = ReadAll(*req.body, 64 << 10);
        got = d.n;
        readErr = d.err.Text();
        base::Error err = w.Write("late", 4);
        writeErr = err.Text();
        done = true;
      },
      ConnOptions{.bodyReadTimeout = 300ms});
  ::testing::internal::CaptureStderr();
  H2Client c(server.Port(), {});
  int32_t id =
      c.Submit("PUT", "/upload", std::string(1000, 'b'), false, {{"content-length", "100000"}});
  const H2Client::Stream& s = c.Await(id);
  EXPECT_TRUE(s.reset);
  EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(readErr, "http2: no request body bytes for 300ms");
  EXPECT_FALSE(writeErr.empty());
  EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(LinesWith(log, {"http2: stream 1 from 127.0.0.1:",
                            " sent no request body bytes for 300ms; resetting it"}),
            1)
      << log;
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// A slow client that keeps taking bytes is never cut: it opens its window by 8 KiB every
// 100 ms, so that the one 160 KiB Write takes about twice the write time-out.
TEST(Http2Test, SlowButMovingResponseIsNotCut) {
  constexpr auto kWriteTimeout = 1s;
  constexpr int32_t kStep = 8 << 10;
  const std::string body = SeededBytes(160 << 10, 7);
  std::atomic<bool> done{false};
  base::Error writeErr;
  H2TestServer server(
      [&](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Length", std::to_string(body.size()));
        writeErr = w.Write(body.data(), body.size());
        done = true;
      },
      ConnOptions{.writeTimeout = kWriteTimeout});
  H2Client c(server.Port(),
             {.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, .manualWindow = true});
  int32_t id = c.Submit("GET", "/slow");
  c.Collect();  // the HEADERS before any WINDOW_UPDATE for the stream
  auto start = Clock::now();
  while (!c.StreamOf(id).closed && !c.Ended() && Clock::now() - start < 60s) {
    c.WindowUpdate(id, kStep);
    c.WindowUpdate(0, kStep);
    c.Pump([] { return false; }, 100ms);
  }
  const H2Client::Stream& s = c.StreamOf(id);
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(s.reset) << s.resetCode;
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.body == body) << s.body.size() << " bytes";
  EXPECT_GT(Clock::now() - start, kWriteTimeout);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_FALSE(writeErr) << writeErr.Text();
}

// Streams beyond 128 are refused, not queued: those opened all at once while 128 wait
// for their handlers, and those opened while the handlers of 128 streams the client has
// reset still run.
TEST(Http2Test, StreamsBeyondTheLimitAreRefused) {
  constexpr int kLimit = 128;
  for (bool resetFirst : {false, true}) {
    SCOPED_TRACE(resetFirst ? "after resets" : "all at once");
    const int64_t startedBefore = GetHttp2HandlerStats().started;
    const int64_t runningBefore = RunningHandlers();
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
    H2TestServer server([&](Request&, ResponseWriter& w) {
      {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
      }
      w.Write("ok", 2);
    });
    auto arrivedCount = [&] {
      std::lock_guard lock(mu);
      return arrived;
    };
    H2Client c(server.Port(), {});
    std::vector<int32_t> first, extra;
    for (int i = 0; i < kLimit; ++i) first.push_back(c.Submit("GET", "/s"));
    if (!resetFirst) {
      // In the same write: the client has not seen the server's SETTINGS yet.
      for (int i = 0; i < 2; ++i) extra.push_back(c.Submit("GET", "/extra"));
    }
    c.Send();
    EXPECT_TRUE(c.Pump([&] { return arrivedCount() == kLimit; }));
    if (resetFirst) {
      for (int32_t id : first) c.Reset(id, NGHTTP2_CANCEL);
      for (int i = 0; i < 2; ++i) extra.push_back(c.Submit("GET", "/extra"));
    }
    for (int32_t id : extra) {
      SCOPED_TRACE(id);
      const H2Client::Stream& s = c.Await(id);
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
      EXPECT_EQ(s.status, 0);
    }
    EXPECT_EQ(GetHttp2HandlerStats().started - startedBefore, kLimit);
    EXPECT_EQ(arrivedCount(), kLimit);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    if (!resetFirst) {
      for (int32_t id : first) {
        const H2Client::Stream& s = c.Await(id);
        EXPECT_EQ(s.status, 200);
        EXPECT_EQ(s.body, "ok");
      }
    } else {
      // Once the handlers have returned, their places are free again.
      EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
      const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, "ok");
    }
    EXPECT_FALSE(c.Goaway());
  }
}

// Handlers run on threads the connection keeps: many requests, a few at a time, start
// few threads; a burst gets a thread for each of its handlers at once (none waits for
// another to return), and afterwards the connection keeps no more than its idle threads;
// once it ends, every thread is gone.
TEST(Http2Test, HandlerThreadsAreReusedAndBounded) {
  constexpr int kIdleKept = 16;  // the connection's idle threads
  constexpr int kBurst = 40;
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/burst") {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return release; });
    }
    w.Write("ok", 2);
  });
  const int64_t threadsBefore = GetHttp2HandlerStats().threads;
  const int64_t startedBefore = GetHttp2HandlerStats().started;
  auto threads = [&] { return GetHttp2HandlerStats().threads - threadsBefore; };
  {
    H2Client c(server.Port(), {});
    // One request, once the threads that left after earlier requests can be joined.
    auto settled = [&] {
      EXPECT_EQ(c.Await(c.Submit("GET", "/one")).status, 200);
      return threads() <= kIdleKept + 1;
    };
    for (int wave = 0; wave < 10; ++wave) {
      std::vector<int32_t> ids;
      for (int i = 0; i < 8; ++i) ids.push_back(c.Submit("GET", "/wave"));
      for (int32_t id : ids) EXPECT_EQ(c.Await(id).status, 200);
    }
    EXPECT_TRUE(WaitFor(settled));
    EXPECT_GE(GetHttp2HandlerStats().started - startedBefore, 81);

    std::vector<int32_t> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(c.Submit("GET", "/burst"));
    c.Send();
    EXPECT_TRUE(c.Pump([&] {
      std::lock_guard lock(mu);
      return blocked == kBurst;
    }));
    EXPECT_GE(threads(), kBurst);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    for (int32_t id : burst) EXPECT_EQ(c.Await(id).status, 200);
    EXPECT_TRUE(WaitFor(settled));
  }
  EXPECT_TRUE(server.WaitServed(1));
  EXPECT_EQ(threads(), 0);
}

// A stream reset in the same write as its HEADERS never starts a handler, with a body
// to come or without.
TEST(Http2Test, StreamResetBeforeItsHandlerStartsNone) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    ReadAll(*req.body);
    w.Write(req.path.data(), req.path.size());
  });
  const int64_t startedBefore = GetHttp2HandlerStats().started;
  H2Client c(server.Port(), {});
  for (int i = 0; i < 3; ++i) {
    for (bool withBody : {false, true}) {
      int32_t id =
          withBody ? c.Submit("PUT", "/put", std::string(), false) : c.Submit("GET", "/get");
      c.Collect();  // HEADERS, then RST_STREAM, in one write
      c.Reset(id, NGHTTP2_CANCEL);
    }
  }
  c.Send();
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "/after");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(GetHttp2HandlerStats().started - startedBefore, 1);
}

// A request header list over 64 KiB resets its stream before any handler sees it; one
// just under passes; the connection serves on.
TEST(Http2Test, HeaderListOver64KiBIsRefused) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    std::string n = std::to_string(req.header.Fields().size());
    w.Write(n.data(), n.size());
  });
  struct Case {
    const char* name;
    int fields;  // of 8 KiB each
    bool refused;
  };
  const Case cases[] = {{"56 KiB", 7, false}, {"72 KiB", 9, true}};
  H2Client c(server.Port(), {});
  int wantCalls = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 0; i < k.fields; ++i) {
      extra.emplace_back("x-fill-" + std::to_string(i), std::string(8 << 10, 'a' + i));
    }
    const H2Client::Stream& s = c.Await(c.Submit("GET", "/h", std::nullopt, true, extra));
    if (k.refused) {
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
      EXPECT_EQ(s.status, 0);
    } else {
      ++wantCalls;
      EXPECT_FALSE(s.reset);
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, std::to_string(k.fields + 1));  // and Host
    }
    EXPECT_EQ(calls, wantCalls);
  }
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(c.Goaway());
}

// A connection with no open stream for the idle time-out ends with GOAWAY NO_ERROR and
// no log line; one whose stream takes longer than that does not.
TEST(Http2Test, IdleConnectionIsClosed) {
  constexpr auto kIdle = 300ms;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/slow") std::this_thread::sleep_for(2 * kIdle);
        w.Write("ok", 2);
      },
      ConnOptions{.idleTimeout = kIdle});
  ::testing::internal::CaptureStderr();
  H2Client c(server.Port(), {});
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/slow"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "ok");
  EXPECT_FALSE(c.Goaway());
  auto idleFrom = Clock::now();
  EXPECT_TRUE(c.Pump([&] { return c.Ended(); }));
  EXPECT_GE(Clock::now() - idleFrom, kIdle - 50ms);
  EXPECT_TRUE(c.Goaway());
  EXPECT_EQ(c.GoawayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server.WaitServed(1));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(LinesWith(log, {"http2:"}), 0) << log;
}

// A failure anywhere in the connection's own code (a session callback, starting a
// handler) or an exception from a handler ends that stream only; a failure that leaves
// the connection in doubt ends the connection. The process goes on either way.
std::atomic<const char*> faultAt{""};
std::atomic<bool> faultFired{false};
void InjectFault(const char* where, int32_t stream) {
  if (stream == 1 && std::strcmp(where, faultAt.load()) == 0 && !faultFired.exchange(true)) {
    throw std::runtime_error("injected failure");
  }
}

TEST(Http2Test, FailuresStayWithTheirStream) {
  struct Case {
    const char* where;
    int resetCode;  // -1: the connection ends
  };
  const Case cases[] = {
      {"on_begin_headers", NGHTTP2_INTERNAL_ERROR},
      {"on_header", NGHTTP2_INTERNAL_ERROR},
      {"on_frame_recv", NGHTTP2_INTERNAL_ERROR},
      {"on_data_chunk_recv", NGHTTP2_INTERNAL_ERROR},
      {"read_body", NGHTTP2_INTERNAL_ERROR},
      {"send_data", NGHTTP2_INTERNAL_ERROR},
      {"start_handler", NGHTTP2_REFUSED_STREAM},
      {"handler", NGHTTP2_INTERNAL_ERROR},
      {"on_stream_close", -1},
  };
  const int64_t runningBefore = RunningHandlers();
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/victim" && std::strcmp(faultAt.load(), "handler") == 0) {
      faultFired = true;
      throw std::runtime_error("injected failure");
    }
    BodyDigest d = ReadAll(*req.body);
    std::string n = "n=" + std::to_string(d.n);
    w.Write(n.data(), n.size());
  });
  SetHttp2FaultHookForTesting(InjectFault);
  int connections = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    faultAt = k.where;
    faultFired = false;
    ::testing::internal::CaptureStderr();
    H2Client c(server.Port(), {});
    ++connections;
    int32_t victim = c.Submit("PUT", "/victim", std::string(1000, 'v'));
    EXPECT_EQ(victim, 1);
    if (k.resetCode >= 0) {
      const H2Client::Stream& s = c.Await(victim);
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(k.resetCode));
      const H2Client::Stream& next = c.Await(c.Submit("GET", "/next"));
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "n=0");
      EXPECT_FALSE(c.Goaway());
    } else {
      EXPECT_TRUE(c.Pump([&] { return c.Ended(); }));
      EXPECT_TRUE(server.WaitServed(1));
    }
    EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(faultFired);
    EXPECT_EQ(LinesWith(log, {"http2: ", "injected failure"}), 1) << log;
  }
  SetHttp2FaultHookForTesting(nullptr);
}

}  // namespace
}  // namespace vexlin::http
