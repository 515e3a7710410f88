// The life of each HTTP/2 stream's handler: a complete request is assembled and then
// handed to a thread of the connection's pool, refused, or answered by the connection;
// a handler's end is seen.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "internal/http/http2_connection.h"
#include "internal/http/request_assembly.h"
#include "internal/http/wire_rules.h"

namespace vexlin::http::http2_internal {

void Http2Connection::RequestComplete(Http2Stream& s, bool endStream) {
  if (!firstRequest_) {
    firstRequest_ = true;
    conn_.SetReadDeadline(std::nullopt);
  }
  RequestHead& head = s.head;
  head.proto = "HTTP/2.0";
  head.remoteAddr = conn_.RemoteAddr();
  if (endStream) head.framedLength = 0;
  std::optional<Refusal> refusal = AssembleRequest(head, &s.request, &s.expectContinue);
  if (endStream) {
    std::lock_guard lock(mu());
    s.EndBodyLocked();
  }
  std::shared_ptr<Http2Stream> stream = streams_.at(s.Id());
  if (refusal) {
    // Answered here without the handler; the status goes out like any other.
    s.state.handler = Http2HandlerStage::kNone;
    s.WriteHeader(refusal->status);
    s.Finish(false);
    return;
  }
  starting_.push_back(std::move(stream));
}

void Http2Connection::StartHandlers() {
  for (auto& stream : starting_) {
    if (!stream->state.Ending()) StartHandler(stream);
  }
  starting_.clear();
}

void Http2Connection::StartHandler(const std::shared_ptr<Http2Stream>& stream) {
  try {
    FaultPoint("start_handler", stream->Id());
    // The stream outlives the job: streams_ keeps it while its handler runs.
    pool_.Run([this, s = stream.get()] { RunHandler(s); });
  } catch (const std::exception& e) {
    // Out of threads or memory: this stream is refused (the client may retry it), the
    // connection serves on.
    LogNoThrow("http2: cannot start a handler for stream %d from %s: %s; refusing it", stream->Id(),
               conn_.RemoteAddr().c_str(), e.what());
    stream->state.handler = Http2HandlerStage::kNone;
    Reset(*stream, NGHTTP2_REFUSED_STREAM);
    return;
  } catch (...) {
    LogNoThrow("http2: cannot start a handler for stream %d from %s; refusing it", stream->Id(),
               conn_.RemoteAddr().c_str());
    stream->state.handler = Http2HandlerStage::kNone;
    Reset(*stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  stream->state.handler = Http2HandlerStage::kRunning;
  NoteHandlerStarted();
}

void Http2Connection::RunHandler(Http2Stream* s) noexcept {
  bool aborted = false;
  try {
    if (IsOptionsAsterisk(s->request)) {
      AnswerOptionsAsterisk(*s);
    } else {
      handler_(s->request, *s);
    }
  } catch (const std::exception& e) {
    LogNoThrow("http2: panic serving %s: %s", s->request.remoteAddr.c_str(), e.what());
    aborted = true;
  } catch (...) {
    LogNoThrow("http2: panic serving %s", s->request.remoteAddr.c_str());
    aborted = true;
  }
  try {
    s->Finish(aborted);
  } catch (const std::exception& e) {
    LogNoThrow("http2: cannot end stream %d from %s: %s; resetting it", s->Id(),
               s->request.remoteAddr.c_str(), e.what());
    s->FinishAborted();
  } catch (...) {
    LogNoThrow("http2: cannot end stream %d from %s; resetting it", s->Id(),
               s->request.remoteAddr.c_str());
    s->FinishAborted();
  }
}

// The handler has posted its end, its last touch of the stream (made under mu(), which
// the connection took since): the stream is the connection's alone again.
void Http2Connection::HandlerDone(Http2Stream& s) {
  if (s.state.handler == Http2HandlerStage::kRunning) {
    NoteHandlerReturned();
    s.state.handler = Http2HandlerStage::kReturned;
  }
  if (s.state.stage == Http2StreamStage::kClosed) Forget(s.Id());
}

}  // namespace vexlin::http::http2_internal
