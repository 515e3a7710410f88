// HTTP/1.x on one connection: requests read with the Beast parser, one at a time, each
// answered before the next is read (keep-alive and pipelining).
#pragma once

#include "internal/http/conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/server.h"

namespace vexlin::http {

// Serves requests until the client ends the connection, a request or response ends it,
// reading a request header takes longer than options.readHeaderTimeout (counted from
// the start on a new connection, from the request's first byte on a kept-alive one), or
// conn.Close() is called from another thread. The caller closes the connection.
void ServeHTTP1(Conn& conn, const Handler& handler, const ConnOptions& options);

}  // namespace vexlin::http
