// The HTTP/2 connection: one nghttp2 server session driven by the connection's thread,
// one thread per request running the handler.
//
// The connection thread alone calls into nghttp2. It waits in poll() on the socket and
// on an eventfd that the handlers' threads signal when they leave work for it (a
// response head, body bytes to send, consumed request bytes, the end of a handler); see
// Http2Stream. Response bytes are taken straight from the handler's buffer into one
// large output buffer (DATA frames without an intermediate copy in nghttp2) and leave
// in one write per batch. Request bodies are handed over as they arrive and flow-control
// credit goes back only as handlers read, so what is held per stream stays within its
// window.
#include "internal/http/http2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/http/http2_stream.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

// Advertised limits. Windows are large so that flow control never throttles a bulk
// transfer on a fast link; the stream window is also what bounds an unread body.
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
constexpr uint32_t kMaxHeaderListSize = 1 << 20;
// Handlers of streams the client has reset may still run; past this many waiting for a
// thread the client is flooding us and the connection ends.
constexpr size_t kMaxWaitingHandlers = 4 * kMaxConcurrentStreams;

constexpr size_t kReadBufferSize = 1 << 20;
// A batch of input stops when less room than this is left.
constexpr size_t kMinReadRoom = 16 << 10;
// Output is gathered up to this size before one write.
constexpr size_t kOutFlushSize = 1 << 20;
// The largest DATA payload sent, when the client allows frames that large.
constexpr size_t kMaxDataFrame = 256 << 10;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path: "%XX" is a byte, "+" stays; a malformed escape fails.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection final : public Http2StreamHost {
 public:
  Http2Connection(Conn& conn, const Handler& handler, const ConnOptions& options)
      : conn_(conn), handler_(handler), options_(options), in_(new char[kReadBufferSize]) {}
  ~Http2Connection() override;

  void Serve();
  void Enqueue(std::shared_ptr<Http2Stream> stream) override;

 private:
  bool Setup();
  void ProcessEvents();
  void ApplyCredits();
  bool Flush();
  bool WriteOut();
  void Shutdown();

  // True when a read would find bytes at once.
  bool InputWaiting() {
    if (conn_.HasBuffered()) return true;
    pollfd p{conn_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
  Http2Stream* StreamOf(int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void RequestComplete(Http2Stream& stream, bool endStream);
  void StartOrQueue(const std::shared_ptr<Http2Stream>& stream);
  void StartHandler(const std::shared_ptr<Http2Stream>& stream);
  void RunHandler(Http2Stream* stream);
  void SubmitHead(Http2Stream& stream, const Http2ResponseHead& head);
  void HandlerDone(Http2Stream& stream);
  void Forget(int32_t id);

  // nghttp2 callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                             size_t len, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t ReadLength(nghttp2_session*, uint8_t type, int32_t id, int32_t connWindow,
                            int32_t streamWindow, uint32_t maxFrame, void* self);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* self);
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* self);

  Conn& conn_;
  const Handler& handler_;
  const ConnOptions options_;
  nghttp2_session* session_ = nullptr;
  int wakeFd_ = -1;
  bool firstRequest_ = false;  // a complete request has arrived: no more deadline

  // Connection thread only.
  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::deque<std::shared_ptr<Http2Stream>> waiting_;  // complete, waiting for a thread
  size_t running_ = 0;                                // handler threads started, not joined
  std::vector<std::pair<int32_t, size_t>> credits_;   // body bytes to acknowledge
  std::vector<int32_t> resets_;  // answered streams whose client is still sending
  std::vector<std::shared_ptr<Http2Stream>> wake_;  // readers given bytes in this batch
  std::unique_ptr<char[]> in_;  // not zero-filled: pages are touched only when used
  std::string out_;
  const char* sendFrom_ = nullptr;  // the bytes ReadBody chose for the next DATA frame

  // Guarded by mu().
  std::vector<std::shared_ptr<Http2Stream>> pending_;  // streams with events
};

Http2Connection::~Http2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Http2Connection::Setup() {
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

void Http2Connection::Serve() {
  if (!Setup()) {
    log::Printf("http2: cannot set up a session for %s", conn_.RemoteAddr().c_str());
    conn_.Close();
    return;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.readHeaderTimeout > std::chrono::nanoseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + options_.readHeaderTimeout;
  }
  conn_.SetReadDeadline(deadline);

  for (;;) {
    ProcessEvents();
    ApplyCredits();
    if (!Flush()) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      break;
    }

    bool readable = conn_.HasBuffered();
    if (!readable) {
      int timeoutMs = -1;
      if (deadline && !firstRequest_) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;  // no request in time
        timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{conn_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeoutMs);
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
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.get()), n);
    for (auto& stream : wake_) {
      stream->wakeQueued = false;
      stream->WakeReader();
    }
    wake_.clear();
    if (rv < 0) {
      // A fatal error (a bad preface, say): say GOAWAY if we still can, then end.
      Flush();
      break;
    }
    if (ended) break;
  }
  Shutdown();
}

// Fails every stream still open (releasing handlers blocked in a body read or a
// response write), ends the connection and waits for every handler thread.
void Http2Connection::Shutdown() {
  const base::Error closed = base::Error::New("http2: connection closed");
  {
    std::lock_guard lock(mu());
    for (auto& [id, stream] : streams_) stream->FailLocked(closed);
    for (auto& stream : waiting_) stream->FailLocked(closed);
  }
  conn_.Close();  // the client sees the end now, not after slow handlers return
  for (auto& [id, stream] : streams_) {
    if (stream->threadStarted && !stream->finishSeen) stream->thread.join();
  }
  waiting_.clear();
  std::vector<std::shared_ptr<Http2Stream>> pending;
  {
    std::lock_guard lock(mu());
    pending.swap(pending_);
  }
}

void Http2Connection::Enqueue(std::shared_ptr<Http2Stream> stream) {
  bool wake = pending_.empty();
  pending_.push_back(std::move(stream));
  if (wake) {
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
    if (ev.credit > 0) credits_.emplace_back(s.id(), ev.credit);
    if (!s.closed) {
      if ((ev.flags & kHttp2EventContinue) && !s.headSubmitted) {
        static const std::string kStatus = ":status";
        static const std::string kContinue = "100";
        nghttp2_nv nv = MakeNv(kStatus, kContinue);
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id(), nullptr, &nv, 1, nullptr);
      }
      if (ev.flags & kHttp2EventHead) SubmitHead(s, ev.head);
      if (ev.flags & kHttp2EventAbort) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id(), NGHTTP2_INTERNAL_ERROR);
      } else if ((ev.flags & (kHttp2EventData | kHttp2EventFinished)) && s.hasBody) {
        // Fails harmlessly when the provider is not deferred.
        nghttp2_session_resume_data(session_, s.id());
      }
    }
    if (ev.flags & kHttp2EventFinished) HandlerDone(s);
  }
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
  int rv = nghttp2_submit_response(session_, s.id(), nva.data(), nva.size(),
                                   head.endStream ? nullptr : &body);
  s.headSubmitted = true;
  s.hasBody = rv == 0 && !head.endStream;
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id(), NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Connection::HandlerDone(Http2Stream& s) {
  if (s.threadStarted) {
    s.thread.join();
    --running_;
  }
  s.finishSeen = true;
  if (s.closed) Forget(s.id());
  while (running_ < kMaxConcurrentStreams && !waiting_.empty()) {
    std::shared_ptr<Http2Stream> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next->closed) StartHandler(next);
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

void Http2Connection::RequestComplete(Http2Stream& s, bool endStream) {
  if (!firstRequest_) {
    firstRequest_ = true;
    conn_.SetReadDeadline(std::nullopt);
  }
  Request& r = s.request;
  r.proto = "HTTP/2.0";
  r.remoteAddr = conn_.RemoteAddr();
  if (!s.authority.empty()) {
    Headers withHost;
    withHost.Add("Host", s.authority);
    for (const auto& [name, value] : r.header.fields()) withHost.Add(name, value);
    r.header = std::move(withHost);
  }
  bool badPath = false;
  if (r.method == "CONNECT") {
    r.target = s.authority;
  } else if (r.target == "*") {
    r.path = r.target;  // "*" (OPTIONS for the whole server)
  } else {
    size_t q = r.target.find('?');
    std::string_view rawPath = std::string_view(r.target).substr(0, q);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    std::optional<std::string> path = PathUnescape(rawPath);
    if (path) {
      r.path = std::move(*path);
    } else {
      badPath = true;
    }
  }
  if (endStream) {
    r.contentLength = 0;
  } else {
    std::string length = r.header.Get("content-length");
    std::optional<int64_t> n = length.empty() ? std::nullopt : base::ParseDecimalInt64(length);
    r.contentLength = n && *n >= 0 ? *n : -1;
    s.expectContinue = base::EqualFold(r.header.Get("expect"), "100-continue");
  }
  if (endStream) {
    std::lock_guard lock(mu());
    s.EndBodyLocked();
  }
  std::shared_ptr<Http2Stream> stream = streams_.at(s.id());
  if (badPath) {
    // Answered here without the handler; the status goes out like any other.
    s.noHandler = true;
    s.WriteHeader(400);
    s.Finish(false);
    return;
  }
  StartOrQueue(stream);
}

void Http2Connection::StartOrQueue(const std::shared_ptr<Http2Stream>& stream) {
  if (running_ < kMaxConcurrentStreams) {
    StartHandler(stream);
    return;
  }
  waiting_.push_back(stream);
  if (waiting_.size() > kMaxWaitingHandlers) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

void Http2Connection::StartHandler(const std::shared_ptr<Http2Stream>& stream) {
  try {
    stream->thread = std::thread(&Http2Connection::RunHandler, this, stream.get());
  } catch (const std::system_error& e) {
    log::Printf("http2: cannot start a handler thread for %s: %s",
                stream->request.remoteAddr.c_str(), e.what());
    stream->noHandler = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_REFUSED_STREAM);
    return;
  }
  stream->threadStarted = true;
  ++running_;
}

void Http2Connection::RunHandler(Http2Stream* s) {
  bool aborted = false;
  try {
    handler_(s->request, *s);
  } catch (const std::exception& e) {
    log::Printf("http2: panic serving %s: %s", s->request.remoteAddr.c_str(), e.what());
    aborted = true;
  } catch (...) {
    log::Printf("http2: panic serving %s", s->request.remoteAddr.c_str());
    aborted = true;
  }
  s->Finish(aborted);
}

// --- nghttp2 callbacks (connection thread) ---

int Http2Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                    void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto stream = std::make_shared<Http2Stream>(id, *c);
  nghttp2_session_set_stream_user_data(session, id, stream.get());
  c->streams_[id] = std::move(stream);
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  // Trailer fields are not passed on.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* s = c->StreamOf(frame->hd.stream_id);
  if (s == nullptr) return 0;
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kMaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // nghttp2 has checked the pseudo-fields: each once, before the others.
  if (n == ":method") {
    s->request.method = std::move(v);
  } else if (n == ":path") {
    s->request.target = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (n == ":scheme") {
    s->scheme = std::move(v);
  } else if (n == "host" && !s->authority.empty()) {
    // :authority wins; it becomes the Host field.
  } else if (!n.empty() && n[0] != ':') {
    s->request.header.Add(std::string(n), std::move(v));
  }
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = c->StreamOf(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->RequestComplete(*s, endStream);
  } else if (endStream) {
    std::lock_guard lock(c->mu());
    s->EndBodyLocked();
  }
  return 0;
}

int Http2Connection::OnDataChunkRecv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                     size_t len, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  Http2Stream* s = c->StreamOf(id);
  size_t unused = len;
  bool wake = false;
  if (s != nullptr) {
    std::lock_guard lock(c->mu());
    unused = s->DeliverBodyLocked(data, len, &wake);
  }
  if (wake && !s->wakeQueued) {
    s->wakeQueued = true;
    c->wake_.push_back(s->shared_from_this());
  }
  if (unused > 0) c->credits_.emplace_back(id, unused);
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  Http2Stream* s = c->StreamOf(id);
  if (s == nullptr) return 0;
  s->closed = true;
  size_t dropped;
  {
    std::lock_guard lock(c->mu());
    dropped = s->FailLocked(base::Error::New(
        errorCode == NGHTTP2_NO_ERROR
            ? std::string("http2: stream closed")
            : base::Format("http2: stream reset (%s)", nghttp2_http2_strerror(errorCode))));
  }
  if (dropped > 0) c->credits_.emplace_back(id, dropped);
  if (!s->threadStarted || s->finishSeen) c->Forget(id);  // destroys *s
  return 0;
}

int Http2Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  int32_t id = frame->hd.stream_id;
  Http2Stream* s = c->StreamOf(id);
  if (s == nullptr || nghttp2_session_get_stream_remote_close(session, id) != 0) return 0;
  bool done = s->noHandler;
  if (!done) {
    std::lock_guard lock(c->mu());
    done = s->handlerDoneLocked();
  }
  if (done) c->resets_.push_back(id);
  return 0;
}

ssize_t Http2Connection::ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t connWindow,
                                    int32_t streamWindow, uint32_t maxFrame, void*) {
  int64_t n = std::min<int64_t>({connWindow, streamWindow, maxFrame, kMaxDataFrame});
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

ssize_t Http2Connection::ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length,
                                  uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  Http2Stream::Pending p;
  {
    std::lock_guard lock(c->mu());
    p = s->PendingResponseLocked(length);
  }
  if (p.n > 0) {
    // The bytes stay in the handler's buffer (its Write waits) until SendData takes them.
    c->sendFrom_ = p.data;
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
                              size_t length, nghttp2_data_source* source, void* self) {
  auto* c = static_cast<Http2Connection*>(self);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  std::string& out = c->out_;
  // Sized once, on the first body, so that batches never reallocate.
  if (out.capacity() < kOutFlushSize + kMaxDataFrame) {
    out.reserve(kOutFlushSize + kMaxDataFrame + 64);
  }
  out.append(reinterpret_cast<const char*>(framehd), 9);
  size_t padlen = frame->data.padlen;
  if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
  out.append(c->sendFrom_, length);
  if (padlen > 1) out.append(padlen - 1, '\0');
  c->sendFrom_ = nullptr;
  {
    std::lock_guard lock(c->mu());
    s->ConsumedResponseLocked(length);
  }
  return out.size() >= kOutFlushSize ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace

void ServeHTTP2(Conn& conn, const Handler& handler, const ConnOptions& options) {
  Http2Connection c(conn, handler, options);
  c.Serve();
}

}  // namespace vexlin::http
