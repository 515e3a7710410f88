// Request-body bytes that HTTP/2 connections hold for handlers that have not read them
// yet, summed over the process. Flow control is what bounds them; tests watch these
// figures to check that it does.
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

}  // namespace vexlin::http
