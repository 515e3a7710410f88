#include "internal/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "internal/http/conn_util.h"
#include "internal/http/http1.h"
#include "internal/http/http2.h"
#include "internal/http/listener.h"
#include "internal/http/tcp_conn.h"
#include "internal/http/tls.h"
#include "internal/http/tls_conn.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

using namespace std::chrono_literals;

// What Close must reach: the listening sockets and the open connections. Connection
// threads share it, so that the last thing a finishing thread does (report that it has
// finished) never touches memory the Server may already have freed.
struct ConnTracker {
  std::mutex mu;
  std::condition_variable changed;  // Close was called, or a thread or loop finished
  bool closed = false;
  std::unordered_set<int> listeners;
  std::unordered_set<Conn*> conns;
  int threads = 0;  // connection threads not yet finished
  int serving = 0;  // serving calls not yet returned
};

// Failures of accept that say nothing about the listening socket itself: out of
// descriptors or memory, or a connection that failed before it was taken.
bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// "5ms", "640ms", "1s".
std::string FormatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

base::Error ErrServerClosed() {
  static const base::Error err = base::Error::New(kServerClosedText);
  return err;
}

struct Server::Impl {
  ServerOptions options;
  std::optional<TLSConfig> tlsConfig;
  std::shared_ptr<ConnTracker> tracker = std::make_shared<ConnTracker>();

  base::Error Serve(bool tls, const std::string& certFile, const std::string& keyFile);
  base::Error AcceptLoop(const Listener& ln, const std::shared_ptr<SSL_CTX>& ctx);
  // Waits for the retry delay; false when Close came first.
  bool SleepUnlessClosed(std::chrono::milliseconds delay);
  void ServeConn(TcpConn& conn, bool tls);
};

void Server::Impl::ServeConn(TcpConn& conn, bool tls) {
  const ConnOptions& connOptions = options.conn;
  if (!tls) {
    ServeHTTP1(conn, options.handler, connOptions);
    return;
  }
  auto& t = static_cast<TlsConn&>(conn);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      options.conn.readHeaderTimeout);
  if (base::Error err = t.Handshake(deadline)) {
    // A connection cut by Close is not the client's failure.
    if (!t.closed()) {
      log::Printf("http: TLS handshake error from %s: %s", t.RemoteAddr().c_str(),
                  err.text().c_str());
    }
    return;
  }
  if (t.NegotiatedProtocol() == "h2") {
    // "OPTIONS *" asks about the server itself: 200 with an empty body, as on HTTP/1.1;
    // it never reaches the service's handler.
    const Handler& handler = options.handler;
    ServeHTTP2(
        t,
        [&handler](Request& req, ResponseWriter& w) {
          if (req.method == "OPTIONS" && req.target == "*") {
            w.header().Set("Content-Length", "0");
            return;
          }
          handler(req, w);
        },
        connOptions);
  } else {
    ServeHTTP1(t, options.handler, connOptions);
  }
}

bool Server::Impl::SleepUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(tracker->mu);
  return !tracker->changed.wait_for(lock, delay, [this] { return tracker->closed; });
}

base::Error Server::Impl::AcceptLoop(const Listener& ln, const std::shared_ptr<SSL_CTX>& ctx) {
  std::chrono::milliseconds delay(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(ln.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard<std::mutex> lock(tracker->mu);
        if (tracker->closed) return ErrServerClosed();
      }
      // Interrupted, or a client that gave up while queued: nothing went wrong here.
      if (err == EINTR || err == ECONNABORTED) continue;
      std::string text = "accept tcp " + ln.addr + ": accept4: " + ErrnoText(err);
      if (!IsTemporaryAcceptError(err)) return base::Error::New(text);
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::Printf("http: Accept error: %s; retrying in %s", text.c_str(),
                  FormatDelay(delay).c_str());
      if (!SleepUnlessClosed(delay)) return ErrServerClosed();
      continue;
    }
    delay = 0ms;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = SockaddrText(reinterpret_cast<sockaddr*>(&peer), peerLen);
    std::shared_ptr<TcpConn> conn;
    if (ctx) {
      conn = std::make_shared<TlsConn>(fd, LocalAddrOf(fd), std::move(remote), ctx.get());
    } else {
      conn = std::make_shared<TcpConn>(fd, LocalAddrOf(fd), std::move(remote));
    }
    {
      std::lock_guard<std::mutex> lock(tracker->mu);
      if (tracker->closed) return ErrServerClosed();
      tracker->conns.insert(conn.get());
      ++tracker->threads;
    }
    try {
      std::thread([this, tracker = tracker, conn, tls = ctx != nullptr]() mutable {
        try {
          ServeConn(*conn, tls);
        } catch (const std::exception& e) {
          log::Printf("http: panic serving %s: %s", conn->RemoteAddr().c_str(), e.what());
        } catch (...) {
          log::Printf("http: panic serving %s: unknown exception", conn->RemoteAddr().c_str());
        }
        {
          std::lock_guard<std::mutex> lock(tracker->mu);
          tracker->conns.erase(conn.get());
        }
        conn.reset();
        // From here on only the shared tracker is touched: the Server may be gone as
        // soon as the count reaches zero.
        std::lock_guard<std::mutex> lock(tracker->mu);
        if (--tracker->threads == 0) tracker->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> lock(tracker->mu);
        tracker->conns.erase(conn.get());
        if (--tracker->threads == 0) tracker->changed.notify_all();
      }
      conn.reset();
      // Out of threads is like out of descriptors: back off and try again.
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::Printf("http: Accept error: start connection thread: %s; retrying in %s", e.what(),
                  FormatDelay(delay).c_str());
      if (!SleepUnlessClosed(delay)) return ErrServerClosed();
    }
  }
}

base::Error Server::Impl::Serve(bool tls, const std::string& certFile, const std::string& keyFile) {
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    if (tracker->closed) return ErrServerClosed();
    ++tracker->serving;
  }
  struct Done {
    ConnTracker& t;
    ~Done() {
      std::lock_guard<std::mutex> lock(t.mu);
      --t.serving;
      t.changed.notify_all();
    }
  } done{*tracker};

  Listener ln;
  if (base::Error err = Listen(options.addr, tls, &ln)) return err;
  std::shared_ptr<SSL_CTX> ctx;
  if (tls) {
    // Files are read once the socket is open; the in-memory credential serves only when
    // no file is named.
    base::Error err = tlsConfig && certFile.empty() && keyFile.empty()
                          ? NewConfigTLSContext(*tlsConfig, &ctx)
                          : NewFileTLSContext(certFile, keyFile, &ctx);
    if (err) {
      ::close(ln.fd);
      return err;
    }
  }
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    if (tracker->closed) {
      ::close(ln.fd);
      return ErrServerClosed();
    }
    tracker->listeners.insert(ln.fd);
  }
  base::Error err = AcceptLoop(ln, ctx);
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    tracker->listeners.erase(ln.fd);
  }
  ::close(ln.fd);
  return err;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(impl_->tracker->mu);
  impl_->tracker->changed.wait(
      lock, [this] { return impl_->tracker->threads == 0 && impl_->tracker->serving == 0; });
}

void Server::SetTLSConfig(TLSConfig config) { impl_->tlsConfig = std::move(config); }

base::Error Server::ListenAndServe() { return impl_->Serve(false, "", ""); }

base::Error Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) {
  return impl_->Serve(true, certFile, keyFile);
}

void Server::Close() {
  std::lock_guard<std::mutex> lock(impl_->tracker->mu);
  impl_->tracker->closed = true;
  // shutdown wakes a thread blocked in accept; the serving loop closes the socket.
  for (int fd : impl_->tracker->listeners) ::shutdown(fd, SHUT_RDWR);
  for (Conn* c : impl_->tracker->conns) c->Close();
  impl_->tracker->changed.notify_all();
}

}  // namespace vexlin::http
