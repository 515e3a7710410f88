// HTTP/1.x on one connection: requests read with the Beast parser, one at a time, each
// answered before the next is read (keep-alive and pipelining).
#pragma once

#include "internal/http/conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/server.h"

namespace vexlin::http {

// What the server learns of a connection between requests, so that it can close the
// connection idle longest when it needs room for a new client. Called on the
// connection's own thread.
class IdleObserver {
 public:
  virtual ~IdleObserver() = default;
  // The connection waits for a request of which no byte has come.
  virtual void Idle() = 0;
  // The first bytes of a request came. False when the server chose to close this
  // connection meanwhile: it then ends without serving them.
  virtual bool Busy() = 0;
};

// Serves requests until the client ends the connection, a request or response ends it,
// reading a request header takes longer than options.readHeaderTimeout (counted from
// the start on a new connection, from the request's first byte on a kept-alive one), a
// kept-alive connection sees no byte of a next request for options.idleTimeout, a
// request body stalls for options.bodyReadTimeout, or conn.Close() is called from
// another thread. Response writes are bounded by the connection's own write time-out
// (Conn::SetWriteTimeout), which the caller sets; a write that fails by it is logged
// with options.writeTimeout. `idle` (may be null) hears of the waits between requests.
// The caller closes the connection.
void ServeHTTP1(Conn& conn, const Handler& handler, const ConnOptions& options,
                IdleObserver* idle = nullptr);

}  // namespace vexlin::http
