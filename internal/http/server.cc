#include "internal/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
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
// finished) never touches memory the Server may already have freed. It also knows which
// connections are idle, oldest first, so that the accept loop can close one to make
// room for a new client at the connection cap.
struct ConnTracker {
  struct Entry {
    std::list<Conn*>::iterator idleAt;  // valid while idle
    bool idle = false;
    bool evicted = false;  // closed to make room; its thread has not ended yet
  };

  std::mutex mu;
  // Close was called, a thread or loop finished, or a connection became idle.
  std::condition_variable changed;
  bool closed = false;
  // Drain was called: nothing more is accepted, and idle connections are closed.
  bool draining = false;
  std::unordered_set<int> listeners;
  std::unordered_map<Conn*, Entry> conns;
  std::list<Conn*> idle;  // idle connections, the longest idle first
  size_t evicting = 0;    // connections evicted whose threads have not ended
  int threads = 0;        // connection threads not yet finished
  int serving = 0;        // serving calls not yet returned
  // Connections past their handshake, by protocol. Read without mu.
  std::atomic<int64_t> http1{0};
  std::atomic<int64_t> http2{0};

  // All under mu.
  // No connection is accepted any more.
  bool Stopped() const { return closed || draining; }
  void MarkIdle(Conn* c) {
    auto it = conns.find(c);
    if (it == conns.end() || it->second.idle || it->second.evicted) return;
    if (draining) {
      // Its request has ended: the connection has nothing more to serve.
      it->second.evicted = true;
      ++evicting;
      c->Close();
      changed.notify_all();
      return;
    }
    it->second.idleAt = idle.insert(idle.end(), c);
    it->second.idle = true;
    changed.notify_all();
  }
  // False when the connection was evicted.
  bool MarkBusy(Conn* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return true;
    if (it->second.idle) {
      idle.erase(it->second.idleAt);
      it->second.idle = false;
    }
    return !it->second.evicted;
  }
  void Remove(Conn* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    if (it->second.idle) idle.erase(it->second.idleAt);
    if (it->second.evicted) --evicting;
    conns.erase(it);
  }
  // Closes the connection idle longest; false when none is idle.
  bool EvictOldestIdle() {
    if (idle.empty()) return false;
    Conn* c = idle.front();
    idle.pop_front();
    Entry& e = conns.at(c);
    e.idle = false;
    e.evicted = true;
    ++evicting;
    c->Close();
    return true;
  }
};

// Counts one connection as served by a protocol for as long as it lives.
class ProtocolCount {
 public:
  explicit ProtocolCount(std::atomic<int64_t>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ProtocolCount() { count_.fetch_sub(1, std::memory_order_relaxed); }
  ProtocolCount(const ProtocolCount&) = delete;
  ProtocolCount& operator=(const ProtocolCount&) = delete;

 private:
  std::atomic<int64_t>& count_;
};

// Tells the tracker about one HTTP/1.x connection's waits between requests.
class TrackedIdle : public IdleObserver {
 public:
  TrackedIdle(ConnTracker& tracker, Conn* conn) : tracker_(tracker), conn_(conn) {}
  void Idle() override {
    std::lock_guard<std::mutex> lock(tracker_.mu);
    tracker_.MarkIdle(conn_);
  }
  bool Busy() override {
    std::lock_guard<std::mutex> lock(tracker_.mu);
    return tracker_.MarkBusy(conn_);
  }

 private:
  ConnTracker& tracker_;
  Conn* conn_;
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

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

base::Error ErrServerClosed() {
  static const base::Error kErr = base::Error::New(kServerClosedText);
  return kErr;
}

struct Server::Impl {
  ServerOptions options;
  std::optional<TLSConfig> tlsConfig;
  std::shared_ptr<ConnTracker> tracker = std::make_shared<ConnTracker>();
  std::atomic<int> boundPort{0};  // of the latest listener; 0 before one was opened

  base::Error Serve(bool tls, const std::string& certFile, const std::string& keyFile);
  base::Error AcceptLoop(const Listener& ln, const std::shared_ptr<SSL_CTX>& ctx, size_t maxConns);
  // Waits for the retry delay; false when Close came first.
  bool SleepUnlessClosed(std::chrono::milliseconds delay);
  // At the connection cap, waits for a client in the listen queue, then makes room for
  // it: closes the connection idle longest, or waits for one to end or become idle.
  // False when Close came first.
  bool WaitForRoom(const Listener& ln, size_t maxConns);
  void ServeConn(TcpConn& conn, bool tls);
};

void Server::Impl::ServeConn(TcpConn& conn, bool tls) {
  const ConnOptions& connOptions = options.conn;
  // Every write of either protocol is bounded by progress; the handshake's writes too.
  conn.SetWriteTimeout(connOptions.writeTimeout);
  TrackedIdle idle(*tracker, &conn);
  if (!tls) {
    ProtocolCount counted(tracker->http1);
    ServeHTTP1(conn, options.handler, connOptions, &idle);
    return;
  }
  auto& t = static_cast<TlsConn&>(conn);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      options.conn.readHeaderTimeout);
  // Until its first byte a new connection counts as idle (it was marked so when taken).
  t.SetReadDeadline(deadline);
  IoResult first = t.WaitReadable();
  if (!first.timeout && !first.err && !idle.Busy()) return;
  if (base::Error err = t.Handshake(deadline)) {
    // A connection cut by Close is not the client's failure.
    if (!t.Closed()) {
      log::Printf("http: TLS handshake error from %s: %s", t.RemoteAddr().c_str(),
                  err.Text().c_str());
    }
    return;
  }
  if (t.NegotiatedProtocol() == "h2") {
    ProtocolCount counted(tracker->http2);
    ServeHTTP2(t, options.handler, connOptions);
  } else {
    ProtocolCount counted(tracker->http1);
    ServeHTTP1(t, options.handler, connOptions, &idle);
  }
}

bool Server::Impl::SleepUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(tracker->mu);
  return !tracker->changed.wait_for(lock, delay, [this] { return tracker->Stopped(); });
}

bool Server::Impl::WaitForRoom(const Listener& ln, size_t maxConns) {
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    if (tracker->Stopped()) return false;
    if (tracker->conns.size() < maxConns) return true;
  }
  // Nothing is closed for a client that is not there: wait for one first. Close wakes
  // this poll (it shuts the listening socket down).
  for (;;) {
    pollfd p{ln.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) break;  // let accept report what is wrong
  }
  std::unique_lock<std::mutex> lock(tracker->mu);
  for (;;) {
    if (tracker->Stopped()) return false;
    if (tracker->conns.size() < maxConns) return true;
    // Close one idle connection unless enough are on their way out already; then wait
    // for a thread to end (or a connection to become idle).
    if (tracker->conns.size() - tracker->evicting >= maxConns) tracker->EvictOldestIdle();
    tracker->changed.wait(lock);
  }
}

base::Error Server::Impl::AcceptLoop(const Listener& ln, const std::shared_ptr<SSL_CTX>& ctx,
                                     size_t maxConns) {
  std::chrono::milliseconds delay(0);
  // Out of descriptors, memory or threads: back off and try again.
  auto backOff = [&delay] {
    delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
  };
  for (;;) {
    if (!WaitForRoom(ln, maxConns)) return ErrServerClosed();
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(ln.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard<std::mutex> lock(tracker->mu);
        if (tracker->Stopped()) return ErrServerClosed();
      }
      // Interrupted, or a client that gave up while queued: nothing went wrong here.
      if (err == EINTR || err == ECONNABORTED) continue;
      std::string text = "accept tcp " + ln.addr + ": accept4: " + ErrnoText(err);
      if (!IsTemporaryAcceptError(err)) return base::Error::New(text);
      backOff();
      log::Printf("http: Accept error: %s; retrying in %s", text.c_str(),
                  FormatDuration(delay).c_str());
      if (!SleepUnlessClosed(delay)) return ErrServerClosed();
      continue;
    }
    delay = 0ms;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<TcpConn> conn;
    bool tracked = false;
    try {
      std::string remote = SockaddrText(reinterpret_cast<sockaddr*>(&peer), peerLen);
      if (ctx) {
        conn = std::make_shared<TlsConn>(fd, LocalAddrOf(fd), std::move(remote), ctx.get());
      } else {
        conn = std::make_shared<TcpConn>(fd, LocalAddrOf(fd), std::move(remote));
      }
      {
        std::lock_guard<std::mutex> lock(tracker->mu);
        if (tracker->Stopped()) return ErrServerClosed();
        tracker->conns.emplace(conn.get(), ConnTracker::Entry{});
        ++tracker->threads;
        tracked = true;
        // Idle until its first byte: the first to go when room is needed.
        tracker->MarkIdle(conn.get());
      }
      std::thread([this, tracker = tracker, conn, tls = ctx != nullptr]() mutable {
        // Nothing may leave this function: an exception here would end the process.
        try {
          ServeConn(*conn, tls);
        } catch (const std::exception& e) {
          try {
            log::Printf("http: panic serving %s: %s", conn->RemoteAddr().c_str(), e.what());
          } catch (...) {
          }
        } catch (...) {
          try {
            log::Printf("http: panic serving %s: unknown exception", conn->RemoteAddr().c_str());
          } catch (...) {
          }
        }
        {
          std::lock_guard<std::mutex> lock(tracker->mu);
          tracker->Remove(conn.get());
        }
        conn.reset();  // closes the descriptor
        // From here on only the shared tracker is touched: the Server may be gone as
        // soon as the count reaches zero. Every connection ending may make room.
        std::lock_guard<std::mutex> lock(tracker->mu);
        --tracker->threads;
        tracker->changed.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      // Out of threads or memory is like out of descriptors: back off and try again.
      if (tracked) {
        std::lock_guard<std::mutex> lock(tracker->mu);
        tracker->Remove(conn.get());
        --tracker->threads;
        tracker->changed.notify_all();
      }
      if (conn) {
        conn.reset();  // closes the descriptor
      } else {
        ::close(fd);
      }
      backOff();
      log::Printf("http: Accept error: start connection thread: %s; retrying in %s", e.what(),
                  FormatDuration(delay).c_str());
      if (!SleepUnlessClosed(delay)) return ErrServerClosed();
    }
  }
}

base::Error Server::Impl::Serve(bool tls, const std::string& certFile, const std::string& keyFile) {
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    if (tracker->Stopped()) return ErrServerClosed();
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
  boundPort.store(PortOf(ln.fd), std::memory_order_release);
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
    if (tracker->Stopped()) {
      ::close(ln.fd);
      return ErrServerClosed();
    }
    tracker->listeners.insert(ln.fd);
  }
  if (options.onListening) options.onListening();
  base::Error err =
      AcceptLoop(ln, ctx, options.maxConns > 0 ? options.maxConns : DefaultMaxConns());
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

int Server::Port() const { return impl_->boundPort.load(std::memory_order_acquire); }

Server::ConnectionCounts Server::Connections() const {
  return {impl_->tracker->http1.load(std::memory_order_relaxed),
          impl_->tracker->http2.load(std::memory_order_relaxed)};
}

void Server::Drain() {
  std::lock_guard<std::mutex> lock(impl_->tracker->mu);
  impl_->tracker->draining = true;
  for (int fd : impl_->tracker->listeners) ::shutdown(fd, SHUT_RDWR);
  while (impl_->tracker->EvictOldestIdle()) {
  }
  impl_->tracker->changed.notify_all();
}

void Server::Close() {
  std::lock_guard<std::mutex> lock(impl_->tracker->mu);
  impl_->tracker->closed = true;
  // shutdown wakes a thread blocked in accept; the serving loop closes the socket.
  for (int fd : impl_->tracker->listeners) ::shutdown(fd, SHUT_RDWR);
  for (auto& [c, entry] : impl_->tracker->conns) c->Close();
  impl_->tracker->changed.notify_all();
}

}  // namespace vexlin::http
