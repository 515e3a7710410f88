// The HTTP/2 connection inside ServeHTTP2; shared by the files that implement it, not
// for use elsewhere.
//
// One nghttp2 server session driven by the connection's thread; each request's handler
// runs on a thread of the connection's pool (http2_handler_pool.h), one stream at a time.
//
// The connection thread alone calls into nghttp2. It waits in poll() on the socket and
// on an eventfd that the handlers' threads signal when they leave work for it (a
// response head, body bytes to send, consumed request bytes, the end of a handler); see
// Http2Stream. Response bytes are taken straight from the handler's buffer into one
// large output buffer (DATA frames without an intermediate copy in nghttp2) and leave
// in one write per batch. Request bodies are handed over as they arrive and flow-control
// credit goes back only as handlers read, so what is held per stream stays within its
// window.
//
// http2_connection.cc holds the connection loop and nghttp2's callbacks,
// http2_scheduling.cc the life of each stream's handler (start, refusal, end), and
// request_assembly.cc the checks that turn a request head into a Request.
#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/http2_frame_progress.h"
#include "internal/http/http2_handler_pool.h"
#include "internal/http/http2_stream.h"
#include "internal/http/server.h"

namespace vexlin::http::http2_internal {

// A log line from a path that must not throw (a callback's failure path, a thread's
// end): a line that cannot be formatted is dropped.
void LogNoThrow(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Calls the test hook of SetHttp2FaultHookForTesting, if one is set.
void FaultPoint(const char* where, int32_t id);

// The handler counts of GetHttp2HandlerStats.
void NoteHandlerStarted();
void NoteHandlerReturned();

class Http2Connection final : public Http2StreamHost {
 public:
  Http2Connection(Conn& conn, const Handler& handler, const ConnOptions& options);
  ~Http2Connection() override;

  // Never throws: whatever fails ends the connection, and every handler has returned
  // (and every pool thread is joined) before it returns.
  void Serve() noexcept;
  void Enqueue(std::shared_ptr<Http2Stream> stream) override;

 private:
  using Clock = std::chrono::steady_clock;

  bool Setup();
  void Loop();
  void ProcessEvents();
  // Sets `*acted` (when given) if it reset a stream or ended the connection.
  std::optional<Clock::time_point> CheckDeadlines(Clock::time_point now, bool* acted);
  void ApplyCredits();
  bool Flush();
  bool WriteOut();
  void Shutdown() noexcept;

  // True when a read would find bytes at once.
  bool InputWaiting();
  Http2Stream* StreamOf(int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void RequestComplete(Http2Stream& stream, bool endStream);
  void StartHandlers();
  void StartHandler(const std::shared_ptr<Http2Stream>& stream);
  void RunHandler(Http2Stream* stream) noexcept;
  void SubmitHead(Http2Stream& stream, const Http2ResponseHead& head);
  void HandlerDone(Http2Stream& stream);
  void Forget(int32_t id);
  void Reset(Http2Stream& stream, uint32_t code);
  // Resets a stream that has stopped moving (`what`: how) and fails its handler's
  // blocked or later reads and writes.
  void ResetStalled(Http2Stream& stream, const char* what, std::chrono::nanoseconds bound);

  // Runs the body of an nghttp2 callback: no exception may cross the library's C frames.
  // A failure resets the stream `id` (`failed`: what the callback returns then), or
  // fails the connection when there is no stream to reset.
  template <typename Body>
  int Guard(const char* what, int32_t id, int failed, Body&& body) noexcept {
    try {
      FaultPoint(what, id);
      return body();
    } catch (const std::exception& e) {
      return CallbackFailed(what, id, failed, e.what());
    } catch (...) {
      return CallbackFailed(what, id, failed, "unknown exception");
    }
  }
  int CallbackFailed(const char* what, int32_t id, int failed, const char* why) noexcept;

  // nghttp2 callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self) noexcept;
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                             size_t len, void* self) noexcept;
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self) noexcept;
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static ssize_t ReadLength(nghttp2_session*, uint8_t type, int32_t id, int32_t connWindow,
                            int32_t streamWindow, uint32_t maxFrame, void* self) noexcept;
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* self) noexcept;
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* self) noexcept;

  int OnBeginHeadersImpl(const nghttp2_frame* frame);
  int OnHeaderImpl(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecvImpl(const nghttp2_frame* frame);
  int OnDataChunkRecvImpl(int32_t id, const uint8_t* data, size_t len, size_t* owed);
  int OnStreamCloseImpl(int32_t id, uint32_t errorCode);
  int OnFrameSendImpl(const nghttp2_frame* frame);
  ssize_t ReadBodyImpl(Http2Stream& s, size_t length, uint32_t* flags);
  int SendDataImpl(nghttp2_frame* frame, const uint8_t* framehd, size_t length, Http2Stream& s);

  Conn& conn_;
  const Handler& handler_;
  const ConnOptions options_;
  const base::Error closedErr_;  // made up front: failing streams must not allocate
  nghttp2_session* session_ = nullptr;
  int wakeFd_ = -1;
  bool firstRequest_ = false;  // a complete request has arrived: no more deadline

  // Connection thread only.
  // Streams open in the session, and closed ones whose handler has not returned yet.
  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Complete requests of this batch of input; their handlers start once the whole
  // batch is parsed, so that a stream reset in the same batch never starts one.
  std::vector<std::shared_ptr<Http2Stream>> starting_;
  std::optional<Clock::time_point> idleSince_;       // no stream open since
  Http2FrameProgress frames_;                        // the client's stream between frames
  Clock::time_point lastInput_;                      // when the client's last bytes came
  bool stalledMidFrame_ = false;                     // ended for stopping inside a frame
  std::vector<std::pair<int32_t, size_t>> credits_;  // body bytes to acknowledge
  std::vector<int32_t> resets_;  // answered streams whose client is still sending
  std::vector<std::shared_ptr<Http2Stream>> wake_;  // readers given bytes in this batch
  std::unique_ptr<char[]> in_;  // not zero-filled: pages are touched only when used
  std::string out_;
  const char* sendFrom_ = nullptr;  // the bytes ReadBody chose for the next DATA frame

  // Guarded by mu().
  std::vector<std::shared_ptr<Http2Stream>> pending_;  // streams with events
  bool sleeping_ = false;  // in poll(): a stream's first event writes to wakeFd_

  // Runs the handlers; declared last, so that its threads are joined before anything
  // they use goes.
  Http2HandlerPool pool_;
};

}  // namespace vexlin::http::http2_internal
