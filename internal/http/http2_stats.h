// Figures about HTTP/2 connections summed over the process: request-body bytes held for
// handlers that have not read them yet, handlers, and the threads that run them. Flow
// control is what bounds the first, the stream limit the others; tests watch these
// figures to check that they do.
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
  int64_t started = 0;  // handlers started since the process began
  int64_t running = 0;  // started and not yet returned
  int64_t threads = 0;  // pool threads alive, running a handler or waiting for one
};

Http2HandlerStats GetHttp2HandlerStats();

}  // namespace vexlin::http
