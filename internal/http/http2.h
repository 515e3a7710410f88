// HTTP/2 over one connection (TLS with ALPN "h2").
#pragma once

#include "internal/http/conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/server.h"

namespace vexlin::http {

// Serves one HTTP/2 connection until the client ends it, it fails, or conn.Close() is
// called from another thread. Each stream's handler runs on a thread of its own; the
// call returns only after every stream thread has finished. "OPTIONS *" and requests
// refused by AssembleRequest never reach the handler.
void ServeHTTP2(Conn& conn, const Handler& handler, const ConnOptions& options);

}  // namespace vexlin::http
