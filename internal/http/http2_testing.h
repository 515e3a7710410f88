// A way for tests to make the HTTP/2 connection's own code paths fail.
#pragma once

#include <cstdint>

namespace vexlin::http {

// While set, `hook` is called as each nghttp2 callback starts, with its name
// ("on_begin_headers", "on_header", "on_frame_recv", "on_data_chunk_recv",
// "on_stream_close", "on_frame_send", "read_length", "read_body", "send_data") and the
// stream it is about (0: the connection), and with "start_handler" before a handler's
// thread is created. Whatever it throws is handled as a failure of that step. Null
// turns it off.
void SetHttp2FaultHookForTesting(void (*hook)(const char* where, int32_t stream));

}  // namespace vexlin::http
