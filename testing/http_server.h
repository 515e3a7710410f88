// An in-process http::Server for tests, and the handler most of them serve with.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "testing/bytes.h"

namespace vexlin::testing {

enum class ServeMode { kPlain, kFiles, kConfig };

struct ServerSetup {
  ServeMode mode = ServeMode::kPlain;
  std::string certFile, keyFile;  // kFiles
  http::TLSConfig config;         // kConfig
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds bodyReadTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
  size_t maxConns = 0;
  std::string addr;  // default 127.0.0.1:0, a port the system picks
};

// A Server serving on a thread of its own. Without an address in the setup it binds
// loopback port 0 and reads back the port the system gave it, so no other process can
// take the port in between. The constructor returns once the server listens or
// serving has ended (at most 10 s).
class TestServer {
 public:
  using Mode = ServeMode;
  using Setup = ServerSetup;

  explicit TestServer(http::Handler handler);
  TestServer(http::Handler handler, ServerSetup setup);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // True when the server listens (false if serving ended at once, e.g. bad files).
  bool Listening() const;
  int Port() const { return port_; }
  // http(s)://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;
  http::Server& Server() { return *server_; }

  // Waits (bounded) for serving to end on its own, e.g. after Close from elsewhere;
  // records a test failure if it does not.
  base::Error WaitResult(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the server and returns what serving returned.
  base::Error Stop();

 private:
  // Serves on `addr` and waits until it listens or serving has ended.
  void Start(const http::Handler& handler, const std::string& addr);

  Setup setup_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::future<base::Error> result_;
  base::Error final_;
  bool haveResult_ = false;
  bool ready_ = false;
};

// A request body read to its end: its Digest (testing/bytes.h) and length, or the
// read error that ended it.
struct BodyDigest {
  uint64_t hash = kDigestStart;
  size_t n = 0;
  base::Error err;
};
BodyDigest ReadAll(http::BodyReader& body, size_t piece = 256 << 10);

// What TestHandler saw, for checks from the test's thread.
struct HandlerLog {
  std::mutex mu;
  int calls = 0;
  std::string lastWriteError;
};
HandlerLog& TheHandlerLog();

// `v` as 16 lower-case hex digits.
std::string Hex(uint64_t v);

// The handler most tests serve with; the path picks the behaviour:
//   /echo[?piece=N]  "n=<body length> d=<Hex of the body's Digest>", read N bytes at a time
//   /info...         "method|path|query|proto|content length|remote address|X-Test"
//   /hello "hello"; /empty nothing; /noread "ok", body unread
//   /declared?n=N    N pattern bytes (PatternSource) with their length declared
//   /stream          three writes of 5000 bytes, no length declared
//   /short           10 of 100 declared bytes; /overrun 10 of 5 declared, then "hello"
//   /status?code=N   status N; /close "bye" with Connection: close; else 404
void TestHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace vexlin::testing
