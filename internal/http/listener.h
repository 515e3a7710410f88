// The listening socket: "host:port" parsing and resolution, address reuse, and the
// dual-stack wildcard socket that an empty host asks for.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vexlin::http {

// Splits "host:port", "[v6]:port" or ":port". The error text names the address, e.g.
// "address foo: missing port in address".
base::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port);

struct Listener {
  int fd = -1;       // the listening socket, owned by the caller once Listen succeeds
  std::string addr;  // its local address as bound, e.g. "[::]:16445"
};

// Opens a TCP listening socket on `addr` ("host:port"; an empty host means every local
// address, IPv4 and IPv6; the port is a number or a service name). An empty `addr`
// means ":https" when `tls` is set, else ":http". Errors read like
// "listen tcp 127.0.0.1:1: bind: permission denied".
base::Error Listen(std::string addr, bool tls, Listener* out);

}  // namespace vexlin::http
