// Socket-level helpers shared by the listener and the connections: the texts of
// system-call failures and of socket addresses, in the forms that the server's errors
// and log lines carry ("read tcp 127.0.0.1:16445->127.0.0.1:40312: connection reset by
// peer").
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vexlin::http {

// The description of `err` with a lower-case initial ("broken pipe"), from the fixed
// table the NBD texts use too.
std::string ErrnoText(int err);

// "ip:port" for IPv4 (IPv4-mapped IPv6 addresses included), "[ip]:port" for IPv6.
std::string SockaddrText(const struct sockaddr* sa, socklen_t len);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The error of a failed socket operation: "<op> tcp <local>-><remote>: <errno text>",
// caused by an error holding the errno text alone.
base::Error SocketOpError(std::string_view op, std::string_view local, std::string_view remote,
                          int err);

// The cause of every failure of a bounded wait on a client: "i/o timeout". Recognise it
// with Error::Is.
const base::Error& ErrIOTimeout();

// "<op> tcp <local>-><remote>: i/o timeout", caused by ErrIOTimeout().
base::Error TimeoutError(std::string_view op, std::string_view local, std::string_view remote);

// A duration as log lines show it: "5ms", "640ms", "1s", "90s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vexlin::http
