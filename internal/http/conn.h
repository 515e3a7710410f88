// One client connection as the protocol code sees it: a TCP socket, or TLS over one.
// I/O blocks; a read deadline bounds each wait for the client's bytes, and a write
// time-out bounds each wait for room to send (progress, not the total). Only one thread
// reads and writes a Conn at a time (the protocol's connection thread); Close may be
// called from any thread and makes a blocked Read or Write return.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <sys/uio.h>

#include "internal/base/error.h"

namespace vexlin::http {

struct IoResult {
  size_t n = 0;          // bytes read (> 0 on success)
  bool eof = false;      // the peer ended the stream in an orderly way
  bool timeout = false;  // the read deadline passed
  base::Error err;       // any other failure
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to `n` bytes, waiting at most until the read deadline (if any).
  virtual IoResult Read(char* buf, size_t n) = 0;
  // Writes all `n` bytes or fails. With a write time-out set, a write that moves no
  // byte for that long fails with an error whose cause is ErrIOTimeout().
  virtual base::Error Write(const char* data, size_t n) = 0;
  // Writes all pieces, in order, or fails. Lets a response head and a large body leave
  // in one system call without first being copied together.
  virtual base::Error Writev(const struct iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt; ++i) {
      if (base::Error err = Write(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len)) {
        return err;
      }
    }
    return {};
  }
  // The deadline for later reads; nullopt means none.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Bounds every later write by progress: it fails once no byte has moved for
  // `timeout`; zero (the start) means writes wait as long as it takes.
  virtual void SetWriteTimeout(std::chrono::nanoseconds timeout) { (void)timeout; }
  // True when bytes are buffered above the socket (decrypted TLS data), so that a
  // poll on Fd() would not see them.
  virtual bool HasBuffered() const = 0;
  // The socket, for poll().
  virtual int Fd() const = 0;
  // Ends the connection at once; safe from any thread; a second call does nothing.
  virtual void Close() = 0;
  // Ends the sending direction only (TLS: after a close_notify), so that the client
  // reads everything sent before it sees the end; reads go on. Connection thread only.
  virtual void CloseWrite() {}
  // "ip:port" of the peer ("[v6]:port" for IPv6).
  virtual const std::string& RemoteAddr() const = 0;
  // "ip:port" of our end; empty when there is no socket.
  virtual const std::string& LocalAddr() const {
    static const std::string kNone;
    return kNone;
  }
  // "h2" when the client chose HTTP/2 by ALPN, else "".
  virtual std::string NegotiatedProtocol() const = 0;
};

}  // namespace vexlin::http
