// The linger close: a connection that ends with input still unread first stops sending
// and reads what the client still sends, for a short while, so that closing does not
// reset the connection before the client has read our last answer.
#pragma once

#include <chrono>
#include <optional>

#include "internal/http/conn.h"

namespace vexlin::http {

// How long a connection being closed with unread input is given to read our answer.
inline constexpr std::chrono::milliseconds kLingerTime(500);

// When a linger that starts now ends: kLingerTime from now, no later than `notAfter`.
std::chrono::steady_clock::time_point LingerDeadline(
    std::optional<std::chrono::steady_clock::time_point> notAfter = std::nullopt);

// Reads with `read` and drops the bytes until it returns none (the client's close, the
// read deadline or a failure).
template <typename ReadFn>
void DiscardInput(ReadFn&& read) {
  char sink[16 * 1024];
  while (read(sink, sizeof sink).n > 0) {
  }
}

// Ends the sending side of `conn` and discards its input until the client closes or the
// linger time ends.
void LingerClose(Conn& conn);

}  // namespace vexlin::http
