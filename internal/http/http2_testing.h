// A way for tests to make the HTTP/2 connection's own code paths fail.
#pragma once

namespace vexlin::http {

// While set, `hook` is called with the name of each nghttp2 callback as it starts
// ("on_begin_headers", "on_header", "on_frame_recv", "on_data_chunk_recv",
// "on_stream_close", "on_frame_send", "read_length", "read_body", "send_data") and
// with "start_handler" before a handler's thread is created; whatever it throws is
// handled as a failure of that step. Null turns it off.
void SetHttp2FaultHookForTesting(void (*hook)(const char* where));

}  // namespace vexlin::http
