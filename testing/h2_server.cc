/*
 * Serves HTTP/2 on a loopback port inside the test process, in plain TCP or TLS. The accept thread
 * wraps each socket in a TestConn and starts a thread that does the handshake if needed, runs
 * http::ServeHTTP2 on the connection, closes it and counts it as served. The connection list and
 * the served count are shared under `mu_`, and `cv_` wakes WaitServed. Connections stay in the
 * list after they end, so their objects outlive the threads that use them.
 */
#include "testing/h2_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/http/http2.h"

namespace vexlin::testing {

using namespace std::chrono_literals;

TestConn::TestConn(int fd, SSL* ssl, std::string remote)
    : fd_(fd), ssl_(ssl), remote_(std::move(remote)) {
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
}

// SSL_free leaves the descriptor open, since SSL_set_fd does not hand over its ownership, so it is
// closed separately.
TestConn::~TestConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

bool TestConn::Handshake() {
  bool ok = SSL_accept(ssl_) == 1;
  // OpenSSL's error queue belongs to the thread, and leftovers could make a later SSL_get_error
  // misreport.
  ERR_clear_error();
  return ok;
}

// Returns as soon as some bytes are in, or with exactly one of timeout, eof or err set. The
// deadline is tested only when nothing is buffered, so decrypted bytes are delivered even after it
// has passed.
http::IoResult TestConn::Read(char* buf, size_t n) {
  http::IoResult res;
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for them could
    // block forever.
    if (!HasBuffered()) {
      int timeoutMs = -1;
      if (deadline_) {
        auto left = *deadline_ - Clock::now();
        if (left <= 0ns) {
          res.timeout = true;
          return res;
        }
        // Rounded up so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
        // deadline.
        timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeoutMs);
      if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
      if (rc < 0) {
        res.err = base::Error::New(std::strerror(errno));
        return res;
      }
    }
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) {
        res.n = static_cast<size_t>(r);
        return res;
      }
      int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      // No application data is ready yet, so the loop waits again with the time left recomputed.
      if (e == SSL_ERROR_WANT_READ) continue;
      if (e == SSL_ERROR_ZERO_RETURN) {
        res.eof = true;
      } else {
        res.err = base::Error::New("tls read failed");
      }
      return res;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
      res.n = static_cast<size_t>(r);
      return res;
    }
    if (r == 0) {
      res.eof = true;
      return res;
    }
    if (errno != EINTR && errno != EAGAIN) {
      res.err = base::Error::New(std::strerror(errno));
      return res;
    }
  }
}
// Loops until all bytes are out, as one call may take only part of them. The deadline plays no
// part here.
base::Error TestConn::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w;
    if (ssl_ != nullptr) {
      int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      ERR_clear_error();
      if (r <= 0) return base::Error::New("tls write failed");
      w = r;
    } else {
      w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::New(std::strerror(errno));
      }
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}
bool TestConn::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

// Shuts the socket down but leaves the descriptor to the destructor: a thread blocked in Read
// wakes up, and the number cannot be reused while that thread still holds it. Repeated calls do
// nothing.
void TestConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

H2TestServer::H2TestServer(http::Handler handler, http::ConnOptions options, const TestTls* tls)
    : handler_(std::move(handler)), options_(options), tls_(tls) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}
// The order matters. Once the accept thread has been joined, no connection can be added, so
// CloseConnections reaches every one and the serving threads can end. They are joined without
// holding `mu_`, which each needs for its final count.
H2TestServer::~H2TestServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  CloseConnections();
  for (auto& t : serveThreads_) t.join();
  ::close(listenFd_);
}

std::string H2TestServer::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Counts every connection accepted so far, ended ones included.
int H2TestServer::Accepted() {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

int H2TestServer::Served() {
  std::lock_guard lock(mu_);
  return served_;
}

bool H2TestServer::WaitServed(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return served_ >= n; });
}

void H2TestServer::CloseConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->Close();
}

void H2TestServer::AcceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    auto conn =
        std::make_unique<TestConn>(fd, tls_ ? SSL_new(tls_->Ctx()) : nullptr,
                                   std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
    // The raw pointer stays valid when the list grows, because the list holds owning pointers and
    // the object itself does not move.
    TestConn* c = conn.get();
    // Held until the thread is stored, so a connection that ends at once cannot be counted as
    // served before it is registered.
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    serveThreads_.emplace_back([this, c] {
      // A failed handshake skips serving but still counts as served, so WaitServed does not hang
      // on it.
      if (tls_ == nullptr || c->Handshake()) http::ServeHTTP2(*c, handler_, options_);
      c->Close();
      std::lock_guard lock(mu_);
      ++served_;
      cv_.notify_all();
    });
  }
}

}  // namespace vexlin::testing
