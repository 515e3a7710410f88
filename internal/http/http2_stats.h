// Figures about HTTP/2 connections summed over the process: request-body bytes held for
// handlers that have not read them yet, and handler threads. Flow control is what
// bounds the first, the stream limit the second; tests watch these figures to check
// that they do.
#pragma once

#include <cstdint>

namespace vexlin::http {

struct Http2BodyBufferStats {
  int64_t buffered = 0;  // held right now
  int64_t peak = 0;      // the most held at once since the last reset
};

Http2BodyBufferStats GetHttp2BodyBufferStats();
// Starts a new peak from what is held now.
void ResetHttp2BodyBufferPeak();

struct Http2HandlerStats {
  int64_t started = 0;  // handler threads started since the process began
  int64_t running = 0;  // started and not yet joined
};

Http2HandlerStats GetHttp2HandlerStats();

}  // namespace vexlin::http
