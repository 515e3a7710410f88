// The HTTP/2 connection loop and the nghttp2 callbacks it is driven by.
#include "internal/http/http2_connection.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/log/log.h"

namespace vexlin::http::http2_internal {
namespace {

// Advertised limits. Windows are large so that flow control never throttles a bulk
// transfer on a fast link; the stream window is also what bounds an unread body.
//
// Each stream's handler runs on a thread of the connection's pool and may hold a buffer
// of several MiB while its Write waits, so the streams of one connection are bounded: a
// stream the client has reset counts until its handler has returned, and streams beyond
// the bound are refused (REFUSED_STREAM: the client may retry them), never queued. The
// bound is also the most pool threads a connection has at once.
constexpr uint32_t kMaxConcurrentStreams = 128;
// Pool threads a connection keeps waiting for its next streams: as many as a busy client
// keeps in flight (the benchmark's 16); more are started for a burst and leave after it.
constexpr size_t kIdleHandlerThreads = 16;
constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
// The request header list of one stream (names, values and 32 bytes a field, the
// HTTP/2 measure); a longer list gets the stream reset.
constexpr uint32_t kMaxHeaderListSize = 64 << 10;

// Protections of the session, set here rather than left to the library's defaults.
// Stream resets by the client: a token bucket of 1000 that refills by 33 a second. A
// client that cancels transfers now and then never comes near it, and one that opens
// and resets streams in a loop (each reset costing us a stream set-up, perhaps a handler
// start) is cut off within about a second of flooding.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetRate = 33;
// Entries in one SETTINGS frame: a handful of identifiers exist; 32 leaves room for
// repeats and ones we do not know.
constexpr size_t kMaxSettingsEntries = 32;
// CONTINUATION frames after one HEADERS: a 64 KiB header list fits in five frames of the
// smallest size a client may use (16 KiB); more than 16 is a flood.
constexpr size_t kMaxContinuations = 16;
// SETTINGS and PING acknowledgements queued while the client does not read: a few hundred
// bytes each, 1000 at most.
constexpr size_t kMaxOutboundAcks = 1000;

constexpr size_t kReadBufferSize = 1 << 20;
// A batch of input stops when less room than this is left.
constexpr size_t kMinReadRoom = 16 << 10;
// Output is gathered up to this size before one write.
constexpr size_t kOutFlushSize = 1 << 20;
// The largest DATA payload sent, when the client allows frames that large.
constexpr size_t kMaxDataFrame = 256 << 10;

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Http2Connection::Http2Connection(Conn& conn, const Handler& handler, const ConnOptions& options)
    : conn_(conn),
      handler_(handler),
      options_(options),
      closedErr_(base::Error::New("http2: connection closed")),
      in_(new char[kReadBufferSize]),
      pool_(kIdleHandlerThreads) {}

bool Http2Connection::InputWaiting() {
  if (conn_.HasBuffered()) return true;
  pollfd p{conn_.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Http2Connection::~Http2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Http2Connection::Setup() {
  // Each stream is queued at most once at a time: with room for all of them, a handler
  // posting its end never has to allocate.
  pending_.reserve(2 * kMaxConcurrentStreams);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return false;

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, ReadLength);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendData);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Credit for request bodies goes back only as handlers read them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAcks);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
         0;
}

void Http2Connection::Serve() noexcept {
  try {
    if (Setup()) {
      Loop();
    } else {
      LogNoThrow("http2: cannot set up a session for %s", conn_.RemoteAddr().c_str());
    }
  } catch (const std::exception& e) {
    LogNoThrow("http2: connection from %s failed: %s; closing it", conn_.RemoteAddr().c_str(),
               e.what());
  } catch (...) {
    LogNoThrow("http2: connection from %s failed: unknown exception; closing it",
               conn_.RemoteAddr().c_str());
  }
  Shutdown();
}

void Http2Connection::Loop() {
  std::optional<Clock::time_point> deadline;
  if (options_.readHeaderTimeout > std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + options_.readHeaderTimeout;
  }
  conn_.SetReadDeadline(deadline);

  for (;;) {
    ProcessEvents();
    CheckDeadlines(Clock::now(), nullptr);
    ApplyCredits();
    if (!Flush()) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      break;
    }
    // Again, on the state the output has left (streams it closed); whatever that resets
    // goes out first.
    bool acted = false;
    std::optional<Clock::time_point> due = CheckDeadlines(Clock::now(), &acted);
    if (acted) continue;

    bool readable = conn_.HasBuffered();
    if (!readable) {
      if (deadline && !firstRequest_ && (!due || *deadline < *due)) due = deadline;
      int timeoutMs = -1;
      if (due) {
        auto left = *due - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
          if (due == deadline && !firstRequest_) break;  // no request in time
          continue;
        }
        timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      {
        // Handlers wake this thread only while it sleeps: events they leave while it
        // works are taken in its next round without a wake-up. Input is still looked
        // at before that round.
        std::lock_guard lock(mu());
        if (pending_.empty()) {
          sleeping_ = true;
        } else {
          timeoutMs = 0;
        }
      }
      pollfd fds[2] = {{conn_.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeoutMs);
      {
        std::lock_guard lock(mu());
        sleeping_ = false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
      }
      if (fds[0].revents & POLLNVAL) break;
      readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!readable && deadline && !firstRequest_ && Clock::now() >= *deadline) break;
    }
    if (!readable) continue;

    IoResult r = conn_.Read(in_.get(), kReadBufferSize);
    if (r.n == 0) break;  // end of stream, deadline passed or failure
    // Take what else has arrived already (TLS hands over one record per read), so that
    // a batch of frames is parsed, and each reader woken, at once.
    size_t n = r.n;
    bool ended = false;
    while (kReadBufferSize - n >= kMinReadRoom && InputWaiting()) {
      IoResult more = conn_.Read(in_.get() + n, kReadBufferSize - n);
      if (more.n == 0) {
        ended = true;  // after the bytes already read
        break;
      }
      n += more.n;
    }
    frames_.Consume(reinterpret_cast<const uint8_t*>(in_.get()), n);
    lastInput_ = Clock::now();
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.get()), n);
    for (auto& stream : wake_) {
      stream->state.wakeQueued = false;
      stream->WakeReader();
    }
    wake_.clear();
    if (rv < 0) {
      // A fatal error (a bad preface, say): say GOAWAY if we still can, then end.
      starting_.clear();
      Flush();
      break;
    }
    if (ended) break;
    StartHandlers();
  }
}

// Fails every stream still open (releasing handlers blocked in a body read or a
// response write), ends the connection and waits for every handler.
void Http2Connection::Shutdown() noexcept {
  {
    std::lock_guard lock(mu());
    for (auto& [id, stream] : streams_) stream->FailLocked(closedErr_);
  }
  conn_.Close();  // the client sees the end now, not after slow handlers return
  pool_.Stop();
  for (auto& [id, stream] : streams_) {
    if (stream->state.handler == Http2HandlerStage::kRunning) NoteHandlerReturned();
  }
  std::vector<std::shared_ptr<Http2Stream>> pending;
  {
    std::lock_guard lock(mu());
    pending.swap(pending_);
  }
}

void Http2Connection::Enqueue(std::shared_ptr<Http2Stream> stream) {
  pending_.push_back(std::move(stream));
  if (sleeping_) {
    sleeping_ = false;  // one wake-up is enough
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }
}

// Carries out what the handlers asked for since the last round.
void Http2Connection::ProcessEvents() {
  std::vector<std::pair<std::shared_ptr<Http2Stream>, Http2StreamEvents>> batch;
  {
    std::lock_guard lock(mu());
    if (pending_.empty()) return;
    batch.reserve(pending_.size());
    for (auto& stream : pending_) {
      Http2StreamEvents ev = stream->TakeEventsLocked();
      batch.emplace_back(std::move(stream), std::move(ev));
    }
    pending_.clear();
  }
  for (auto& [stream, ev] : batch) {
    Http2Stream& s = *stream;
    if (ev.credit > 0) credits_.emplace_back(s.Id(), ev.credit);
    Http2StreamState& st = s.state;
    if (st.stage != Http2StreamStage::kClosed) {
      if ((ev.flags & kHttp2EventContinue) && st.stage == Http2StreamStage::kReceiving) {
        static const std::string kStatus = ":status";
        static const std::string kContinue = "100";
        nghttp2_nv nv = MakeNv(kStatus, kContinue);
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.Id(), nullptr, &nv, 1, nullptr);
      }
      if (ev.flags & kHttp2EventHead) SubmitHead(s, ev.head);
      if (ev.flags & kHttp2EventReadStalled) {
        ResetStalled(s, "sent no request body bytes", options_.bodyReadTimeout);
      }
      if (ev.flags & kHttp2EventAbort) {
        Reset(s, NGHTTP2_INTERNAL_ERROR);
      } else if ((ev.flags & (kHttp2EventData | kHttp2EventFinished)) &&
                 (st.stage == Http2StreamStage::kSending ||
                  st.stage == Http2StreamStage::kSendWaiting)) {
        // Fails harmlessly when the provider is not deferred.
        nghttp2_session_resume_data(session_, s.Id());
        if (st.stage == Http2StreamStage::kSending) {
          // From now on the response must keep moving.
          std::lock_guard lock(mu());
          if (s.ResponsePendingLocked()) {
            st.stage = Http2StreamStage::kSendWaiting;
            s.sendProgress = Clock::now();
          }
        }
      }
    }
    if (ev.flags & kHttp2EventFinished) HandlerDone(s);
  }
}

// Resets the streams whose response has not moved for the write time-out, and ends a
// connection idle for its time-out. Returns when the next such bound falls due.
std::optional<Http2Connection::Clock::time_point> Http2Connection::CheckDeadlines(
    Clock::time_point now, bool* acted) {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (options_.writeTimeout > std::chrono::nanoseconds::zero()) {
    for (auto& [id, stream] : streams_) {
      Http2Stream& s = *stream;
      if (s.state.stage != Http2StreamStage::kSendWaiting) continue;
      auto due = s.sendProgress + options_.writeTimeout;
      if (due <= now) {
        ResetStalled(s, "made no progress sending its response", options_.writeTimeout);
        if (acted != nullptr) *acted = true;
      } else {
        consider(due);
      }
    }
  }
  // A client that stops inside a frame holds up every stream of the connection: once
  // it has sent nothing for the header time-out, the connection ends. (Before the first
  // request, the header deadline of Loop covers this.)
  if (firstRequest_ && frames_.MidFrame() &&
      options_.readHeaderTimeout > std::chrono::nanoseconds::zero()) {
    auto due = lastInput_ + options_.readHeaderTimeout;
    if (due <= now) {
      if (!stalledMidFrame_) {
        stalledMidFrame_ = true;
        std::string after = FormatHttp2Duration(options_.readHeaderTimeout);
        LogNoThrow("http2: connection from %s stopped inside a frame for %s; closing it",
                   conn_.RemoteAddr().c_str(), after.c_str());
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        if (acted != nullptr) *acted = true;
      }
    } else {
      consider(due);
    }
  }
  if (options_.idleTimeout > std::chrono::nanoseconds::zero()) {
    if (!streams_.empty() || !starting_.empty()) {
      idleSince_.reset();
    } else {
      if (!idleSince_) idleSince_ = now;
      auto due = *idleSince_ + options_.idleTimeout;
      if (due <= now) {
        // GOAWAY NO_ERROR; the loop ends once it is out.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        if (acted != nullptr) *acted = true;
      } else {
        consider(due);
      }
    }
  }
  return next;
}

void Http2Connection::Reset(Http2Stream& s, uint32_t code) {
  if (s.state.Ending()) return;
  s.state.stage = Http2StreamStage::kResetQueued;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id(), code);
}

void Http2Connection::ResetStalled(Http2Stream& s, const char* what,
                                   std::chrono::nanoseconds bound) {
  if (s.state.Ending()) return;
  std::string after = FormatHttp2Duration(bound);
  LogNoThrow("http2: stream %d from %s %s for %s; resetting it", s.Id(), conn_.RemoteAddr().c_str(),
             what, after.c_str());
  // CANCEL: the stream is given up, not broken; nothing went wrong on our side.
  Reset(s, NGHTTP2_CANCEL);
  size_t dropped;
  {
    std::lock_guard lock(mu());
    dropped = s.FailLocked(
        base::Error::New(base::Format("http2: stream %s for %s", what, after.c_str())));
  }
  if (dropped > 0) credits_.emplace_back(s.Id(), dropped);
}

void Http2Connection::ApplyCredits() {
  for (auto [id, n] : credits_) nghttp2_session_consume(session_, id, n);
  credits_.clear();
}

void Http2Connection::SubmitHead(Http2Stream& s, const Http2ResponseHead& head) {
  static const std::string kStatus = ":status";
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.fields.size() + 1);
  nva.push_back(MakeNv(kStatus, head.status));
  for (const auto& [name, value] : head.fields) nva.push_back(MakeNv(name, value));
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = ReadBody;
  int rv = nghttp2_submit_response(session_, s.Id(), nva.data(), nva.size(),
                                   head.endStream ? nullptr : &body);
  if (rv != 0) {
    Reset(s, NGHTTP2_INTERNAL_ERROR);
  } else if (s.state.stage == Http2StreamStage::kReceiving) {
    s.state.stage = head.endStream ? Http2StreamStage::kHeadOnly : Http2StreamStage::kSending;
  }
}

void Http2Connection::Forget(int32_t id) { streams_.erase(id); }

// Gathers everything the session has to send and writes it in large pieces.
bool Http2Connection::Flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n > 0) {
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= kOutFlushSize && !WriteOut()) return false;
      continue;
    }
    if (out_.size() >= kOutFlushSize) {  // SendData paused the session: the buffer is full
      if (!WriteOut()) return false;
      continue;
    }
    if (!resets_.empty()) {
      // The answer is complete: ask the client to stop sending a body nobody reads.
      for (int32_t id : resets_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      resets_.clear();
      continue;
    }
    break;
  }
  return WriteOut();
}

bool Http2Connection::WriteOut() {
  if (out_.empty()) return true;
  base::Error err = conn_.Write(out_.data(), out_.size());
  out_.clear();
  return !err;
}

int Http2Connection::CallbackFailed(const char* what, int32_t id, int failed,
                                    const char* why) noexcept {
  Http2Stream* s = id > 0 ? StreamOf(id) : nullptr;
  if (failed == NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE) {
    // The library resets the stream (RST_STREAM INTERNAL_ERROR).
    LogNoThrow("http2: %s failed for stream %d from %s: %s; resetting it", what, id,
               conn_.RemoteAddr().c_str(), why);
    if (s != nullptr) s->state.Advance(Http2StreamStage::kResetQueued);
    return failed;
  }
  if (failed == 0 && s != nullptr) {
    LogNoThrow("http2: %s failed for stream %d from %s: %s; resetting it", what, id,
               conn_.RemoteAddr().c_str(), why);
    if (s->state.Ending()) return 0;
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->state.stage = Http2StreamStage::kResetQueued;
    return 0;
  }
  LogNoThrow("http2: %s failed on the connection from %s: %s; closing it", what,
             conn_.RemoteAddr().c_str(), why);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// --- nghttp2 callbacks (connection thread) ---

int Http2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                                    void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  // A failure resets the stream through the library.
  return c->Guard("on_begin_headers", frame->hd.stream_id, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE,
                  [&] { return c->OnBeginHeadersImpl(frame); });
}

int Http2Connection::OnBeginHeadersImpl(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  if (streams_.size() >= kMaxConcurrentStreams) {
    // Streams the client reset still count while their handlers run.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    auto stream = std::make_shared<Http2Stream>(id, *this, options_.bodyReadTimeout);
    streams_[id] = stream;
    nghttp2_session_set_stream_user_data(session_, id, stream.get());
  } catch (...) {
    streams_.erase(id);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
  }
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  return c->Guard("on_header", frame->hd.stream_id, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE, [&] {
    return c->OnHeaderImpl(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                           std::string_view(reinterpret_cast<const char*>(value), valuelen));
  });
}

int Http2Connection::OnHeaderImpl(const nghttp2_frame* frame, std::string_view n,
                                  std::string_view value) {
  // Trailer fields are not passed on.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* s = StreamOf(frame->hd.stream_id);
  if (s == nullptr || s->state.Ending()) return 0;
  s->headerBytes += n.size() + value.size() + 32;
  if (s->headerBytes > kMaxHeaderListSize) {
    log::Printf(
        "http2: stream %d from %s sent more than %u bytes of request headers; "
        "resetting it",
        s->Id(), conn_.RemoteAddr().c_str(), kMaxHeaderListSize);
    s->state.Advance(Http2StreamStage::kResetQueued);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
  }
  std::string v(value);
  // nghttp2 has checked the pseudo-fields: each once, before the others.
  if (n == ":method") {
    s->head.method = std::move(v);
  } else if (n == ":path") {
    s->head.target = std::move(v);
  } else if (n == ":authority") {
    s->head.authority = std::move(v);
  } else if (!n.empty() && n[0] != ':') {
    s->head.header.Add(std::string(n), std::move(v));
  }
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame,
                                 void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  return c->Guard("on_frame_recv", frame->hd.stream_id, 0,
                  [&] { return c->OnFrameRecvImpl(frame); });
}

int Http2Connection::OnFrameRecvImpl(const nghttp2_frame* frame) {
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = StreamOf(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (!s->state.Ending()) RequestComplete(*s, endStream);
  } else if (endStream) {
    std::lock_guard lock(mu());
    s->EndBodyLocked();
  }
  return 0;
}

int Http2Connection::OnDataChunkRecv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                     size_t len, void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  size_t owed = len;  // bytes neither handed over nor queued for acknowledgement
  int rv = c->Guard("on_data_chunk_recv", id, 0,
                    [&] { return c->OnDataChunkRecvImpl(id, data, len, &owed); });
  if (owed > 0) {
    // The stream is being reset; its bytes must not shrink the connection's window.
    try {
      c->credits_.emplace_back(id, owed);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return rv;
}

int Http2Connection::OnDataChunkRecvImpl(int32_t id, const uint8_t* data, size_t len,
                                         size_t* owed) {
  Http2Stream* s = StreamOf(id);
  size_t unused = len;
  bool wake = false;
  if (s != nullptr) {
    std::lock_guard lock(mu());
    unused = s->DeliverBodyLocked(data, len, &wake);
  }
  *owed = unused;
  if (unused > 0) credits_.emplace_back(id, unused);
  *owed = 0;
  if (wake && !s->state.wakeQueued) {
    wake_.push_back(s->shared_from_this());
    s->state.wakeQueued = true;
  }
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode,
                                   void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  // A stream whose close was not carried out could leave its handler waiting: end the
  // connection, which fails every stream.
  return c->Guard("on_stream_close", id, NGHTTP2_ERR_CALLBACK_FAILURE,
                  [&] { return c->OnStreamCloseImpl(id, errorCode); });
}

int Http2Connection::OnStreamCloseImpl(int32_t id, uint32_t errorCode) {
  Http2Stream* s = StreamOf(id);
  if (s == nullptr) return 0;
  s->state.stage = Http2StreamStage::kClosed;
  size_t dropped;
  {
    std::lock_guard lock(mu());
    dropped = s->FailLocked(base::Error::New(
        errorCode == NGHTTP2_NO_ERROR
            ? std::string("http2: stream closed")
            : base::Format("http2: stream reset (%s)", nghttp2_http2_strerror(errorCode))));
  }
  if (dropped > 0) credits_.emplace_back(id, dropped);
  if (s->state.handler != Http2HandlerStage::kRunning) Forget(id);  // destroys *s
  return 0;
}

int Http2Connection::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame,
                                 void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  return c->Guard("on_frame_send", frame->hd.stream_id, 0,
                  [&] { return c->OnFrameSendImpl(frame); });
}

int Http2Connection::OnFrameSendImpl(const nghttp2_frame* frame) {
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  int32_t id = frame->hd.stream_id;
  Http2Stream* s = StreamOf(id);
  if (s == nullptr) return 0;
  s->state.Advance(Http2StreamStage::kEndSent);
  if (nghttp2_session_get_stream_remote_close(session_, id) != 0) return 0;
  bool done = s->state.handler == Http2HandlerStage::kNone;
  if (!done) {
    std::lock_guard lock(mu());
    done = s->HandlerDoneLocked();
  }
  if (done) resets_.push_back(id);
  return 0;
}

ssize_t Http2Connection::ReadLength(nghttp2_session*, uint8_t, int32_t id, int32_t connWindow,
                                    int32_t streamWindow, uint32_t maxFrame, void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  return c->Guard("read_length", id, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE, [&] {
    int64_t n = std::min<int64_t>({connWindow, streamWindow, maxFrame, kMaxDataFrame});
    return static_cast<int>(std::max<int64_t>(n, 1));
  });
}

ssize_t Http2Connection::ReadBody(nghttp2_session*, int32_t id, uint8_t*, size_t length,
                                  uint32_t* flags, nghttp2_data_source* source,
                                  void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  // A failure resets the stream through the library (RST_STREAM INTERNAL_ERROR).
  return c->Guard("read_body", id, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE,
                  [&] { return static_cast<int>(c->ReadBodyImpl(*s, length, flags)); });
}

ssize_t Http2Connection::ReadBodyImpl(Http2Stream& s, size_t length, uint32_t* flags) {
  Http2Stream::Pending p;
  {
    std::lock_guard lock(mu());
    p = s.PendingResponseLocked(length);
  }
  if (p.n > 0) {
    // The bytes stay in the handler's buffer (its Write waits) until SendData takes them.
    sendFrom_ = p.data;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(p.n);
  }
  if (p.truncated) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
  if (p.eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

int Http2Connection::SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                              size_t length, nghttp2_data_source* source, void* self) noexcept {
  auto* c = static_cast<Http2Connection*>(self);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  const size_t before = c->out_.size();
  int rv = c->Guard("send_data", frame->hd.stream_id, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE,
                    [&] { return c->SendDataImpl(frame, framehd, length, *s); });
  if (rv == NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE) {
    c->out_.resize(before);  // no part of the frame goes out; the stream is reset
    c->sendFrom_ = nullptr;
  }
  return rv;
}

int Http2Connection::SendDataImpl(nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                                  Http2Stream& s) {
  std::string& out = out_;
  // Sized once, on the first body, so that batches never reallocate.
  if (out.capacity() < kOutFlushSize + kMaxDataFrame) {
    out.reserve(kOutFlushSize + kMaxDataFrame + 64);
  }
  out.append(reinterpret_cast<const char*>(framehd), 9);
  size_t padlen = frame->data.padlen;
  if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
  out.append(sendFrom_, length);
  if (padlen > 1) out.append(padlen - 1, '\0');
  sendFrom_ = nullptr;
  s.sendProgress = Clock::now();
  bool taken;
  {
    std::lock_guard lock(mu());
    taken = s.ConsumedResponseLocked(length);
    if (s.state.stage == Http2StreamStage::kSendWaiting && !s.ResponsePendingLocked()) {
      s.state.stage = Http2StreamStage::kSending;
    }
  }
  // After the lock: the writer, once woken, needs it at once.
  if (taken) s.WakeWriter();
  return out.size() >= kOutFlushSize ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace vexlin::http::http2_internal
