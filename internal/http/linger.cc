/*
 * Ends a connection's sending side, then drains its input up to a fixed deadline.
 */
#include "internal/http/linger.h"

#include <algorithm>

namespace vexlin::http {

std::chrono::steady_clock::time_point LingerDeadline(
    std::optional<std::chrono::steady_clock::time_point> notAfter) {
  auto end = std::chrono::steady_clock::now() + kLingerTime;
  return notAfter ? std::min(*notAfter, end) : end;
}

void LingerClose(Conn& conn) {
  conn.CloseWrite();
  // One point in time bounds the whole drain, however many reads it takes.
  conn.SetReadDeadline(LingerDeadline());
  DiscardInput([&conn](char* buf, size_t n) { return conn.Read(buf, n); });
}

}  // namespace vexlin::http
