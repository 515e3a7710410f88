// A plain TCP client connection: blocking socket I/O, a read deadline and a write
// time-out enforced with poll, and a Close that any thread may call to wake the connection's own
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "internal/http/conn.h"

namespace vexlin::http {

class TcpConn : public Conn {
 public:
  // Takes ownership of the connected socket `fd`; the addresses are "ip:port" texts.
  TcpConn(int fd, std::string localAddr, std::string remoteAddr);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult Read(char* buf, size_t n) override;
  base::Error Write(const char* data, size_t n) override;
  base::Error Writev(const struct iovec* iov, int iovcnt) override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { writeTimeout_ = timeout; }
  bool HasBuffered() const override { return false; }
  int Fd() const override { return fd_; }
  // Shuts the socket down in both directions; the descriptor itself is closed by the
  // destructor, so that no other thread can ever see it reused.
  void Close() override;
  void CloseWrite() override;
  const std::string& RemoteAddr() const override { return remoteAddr_; }
  std::string NegotiatedProtocol() const override { return ""; }

  const std::string& LocalAddr() const override { return localAddr_; }
  // Waits until the socket has bytes to read (or the peer's end), the read deadline
  // passes (`timeout` set) or the connection fails. Takes nothing.
  IoResult WaitReadable() { return SocketWaitReadable(); }
  // True once Close has been called.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  // The socket I/O itself, for TLS to run over.
  IoResult SocketRead(char* buf, size_t n);
  // Waits until the socket is readable or the read deadline passes (`timeout` set).
  IoResult SocketWaitReadable();
  // Sends every piece. `dontWait`: fail at once rather than wait for room. Otherwise,
  // with a write time-out set, fails with TimeoutError once no byte has moved for it.
  base::Error SocketWritev(const struct iovec* iov, int iovcnt, bool dontWait = false);

 private:
  const int fd_;
  const std::string localAddr_;
  const std::string remoteAddr_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::nanoseconds writeTimeout_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace vexlin::http
