#include "internal/http/tcp_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "internal/http/conn_util.h"

namespace vexlin::http {

TcpConn::TcpConn(int fd, std::string localAddr, std::string remoteAddr)
    : fd_(fd), localAddr_(std::move(localAddr)), remoteAddr_(std::move(remoteAddr)) {}

TcpConn::~TcpConn() { ::close(fd_); }

IoResult TcpConn::SocketWaitReadable() {
  while (deadline_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= *deadline_) {
      IoResult r;
      r.timeout = true;
      return r;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) {
      IoResult r;
      r.err = SocketOpError("read", localAddr_, remoteAddr_, errno);
      return r;
    }
    // Time left or interrupted: look at the clock again.
  }
  return {};
}

IoResult TcpConn::SocketRead(char* buf, size_t n) {
  for (;;) {
    IoResult wait = SocketWaitReadable();
    if (wait.timeout || wait.err) return wait;
    ssize_t got = ::recv(fd_, buf, n, 0);
    IoResult r;
    if (got > 0) {
      r.n = static_cast<size_t>(got);
      return r;
    }
    if (got == 0) {
      r.eof = true;
      return r;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    r.err = SocketOpError("read", localAddr_, remoteAddr_, errno);
    return r;
  }
}

base::Error TcpConn::SocketWritev(const struct iovec* iov, int iovcnt, bool dontWait) {
  // sendmsg rather than writev for MSG_NOSIGNAL: a client that went away must give an
  // error here, not a SIGPIPE to the process.
  iovec small[8];
  std::vector<iovec> large;
  iovec* left = small;
  const auto count = static_cast<size_t>(iovcnt);
  if (count > std::size(small)) {
    large.assign(iov, iov + iovcnt);
    left = large.data();
  } else {
    std::copy(iov, iov + iovcnt, small);
  }
  // With a time-out the socket is never blocked on: a send that finds no room is
  // followed by a poll for room that ends at the deadline, and every byte moved starts
  // the deadline afresh, so a slow reader is never cut while it keeps reading.
  const bool bounded = !dontWait && writeTimeout_.count() > 0;
  const int flags = MSG_NOSIGNAL | (dontWait || bounded ? MSG_DONTWAIT : 0);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  size_t first = 0;
  while (first < count) {
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &left[first];
    msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    ssize_t sent = ::sendmsg(fd_, &msg, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto now = std::chrono::steady_clock::now();
        if (!deadline) {
          deadline =
              now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(writeTimeout_);
        }
        if (now >= *deadline) return TimeoutError("write", localAddr_, remoteAddr_);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX))) < 0 &&
            errno != EINTR) {
          return SocketOpError("write", localAddr_, remoteAddr_, errno);
        }
        continue;  // room, an error or the deadline: the next send or clock look tells
      }
      return SocketOpError("write", localAddr_, remoteAddr_, errno);
    }
    deadline.reset();
    auto done = static_cast<size_t>(sent);
    while (first < count && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (first < count) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return {};
}

IoResult TcpConn::Read(char* buf, size_t n) { return SocketRead(buf, n); }

base::Error TcpConn::Write(const char* data, size_t n) {
  iovec v{const_cast<char*>(data), n};
  return SocketWritev(&v, 1);
}

base::Error TcpConn::Writev(const struct iovec* iov, int iovcnt) {
  return SocketWritev(iov, iovcnt);
}

void TcpConn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
}

void TcpConn::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace vexlin::http
