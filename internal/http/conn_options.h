// The bounds that one client connection lives under, shared by HTTP/1.1 and HTTP/2.
// Every wait on a client is bounded by progress, not by a total: a slow client that
// keeps moving bytes is never cut. Tests shorten them; the agent runs with the defaults.
#pragma once

#include <chrono>
#include <cstddef>

namespace vexlin::http {

struct ConnOptions {
  // The request headers (and, with TLS, the handshake; on HTTP/2 the client's preface)
  // must arrive within this time once their first bytes have come.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(30);
  // A response write that moves no byte for this long ends the connection (HTTP/1.1)
  // or the stream (HTTP/2), with a log line.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  // A request body that delivers no byte for this long, while the handler waits for
  // it, is handled the same way.
  std::chrono::nanoseconds bodyReadTimeout = std::chrono::seconds(60);
  // A kept-alive HTTP/1.1 connection waiting for its next request, or an HTTP/2
  // connection with no open stream, is closed after this long.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
};

}  // namespace vexlin::http
