// An HTTP/2 server of the test's own around http::ServeHTTP2: it accepts loopback
// connections itself, so that a test sees and steers each connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/server.h"
#include "testing/keypair.h"

namespace vexlin::testing {

// A Conn over a TCP socket, plain or with TLS.
class TestConn final : public http::Conn {
 public:
  using Clock = std::chrono::steady_clock;
  // `ssl` is null for plain TCP; the connection owns both.
  TestConn(int fd, SSL* ssl, std::string remote);
  ~TestConn() override;

  // The server's side of the TLS handshake; true when it succeeded.
  bool Handshake();

  http::IoResult Read(char* buf, size_t n) override;
  base::Error Write(const char* data, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  bool HasBuffered() const override;
  int Fd() const override { return fd_; }
  // Shuts the socket down rather than closing it, so that a poll() on Fd() in another
  // thread wakes up; the descriptor goes with the object.
  void Close() override;
  const std::string& RemoteAddr() const override { return remote_; }
  std::string NegotiatedProtocol() const override { return "h2"; }

 private:
  const int fd_;
  SSL* const ssl_;
  const std::string remote_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> closed_{false};
};

// Accepts loopback connections on a port bound before the constructor returns and
// serves each with ServeHTTP2 on a thread of its own, over TLS when `tls` is given.
class H2TestServer {
 public:
  explicit H2TestServer(http::Handler handler, http::ConnOptions options = {},
                        const TestTls* tls = nullptr);
  // Closes every connection and waits for their threads.
  ~H2TestServer();
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  // http(s)://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted();
  // Calls of ServeHTTP2 that have returned.
  int Served();
  // Waits until `n` calls of ServeHTTP2 have returned.
  bool WaitServed(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // conn.Close() on every connection, from this thread: what the server's stop does.
  void CloseConnections();

 private:
  void AcceptLoop();

  http::Handler handler_;
  http::ConnOptions options_;
  const TestTls* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<TestConn>> conns_;
  std::vector<std::thread> serveThreads_;
  int served_ = 0;
};

}  // namespace vexlin::testing
