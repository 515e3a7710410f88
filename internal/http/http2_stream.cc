#include "internal/http/http2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "internal/base/strings.h"
#include "internal/http/http2_stats.h"
#include "internal/http/wire_rules.h"

namespace vexlin::http {
namespace {

// Body bytes are kept in pieces of this size, so that a slow reader costs one
// allocation per piece rather than one per DATA frame.
constexpr size_t kBodyChunkSize = 64 * 1024;
// Consumed body bytes are acknowledged to the session in batches of this size (and
// always before the reader waits), which keeps wake-ups of the connection thread rare
// without holding back flow-control credit for long.
constexpr size_t kCreditBatch = 1 << 20;

std::atomic<int64_t> bufferedBytes{0};
std::atomic<int64_t> peakBytes{0};

void AddBuffered(int64_t delta) {
  int64_t now = bufferedBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Fields that belong to one HTTP/1 connection and are malformed in HTTP/2.
bool ConnectionSpecific(const std::string& name, const std::string& value) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || (name == "te" && value != "trailers");
}

}  // namespace

std::string FormatHttp2Duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) {
    return base::Format("%llds", static_cast<long long>(duration_cast<seconds>(d).count()));
  }
  return base::Format("%lldms", static_cast<long long>(duration_cast<milliseconds>(d).count()));
}

Http2BodyBufferStats GetHttp2BodyBufferStats() {
  return {bufferedBytes.load(std::memory_order_relaxed), peakBytes.load(std::memory_order_relaxed)};
}

void ResetHttp2BodyBufferPeak() {
  peakBytes.store(bufferedBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Http2Stream::Http2Stream(int32_t id, Http2StreamHost& host,
                         std::chrono::nanoseconds bodyReadTimeout)
    : id_(id), host_(host), bodyReadTimeout_(bodyReadTimeout) {
  request.body = this;
}

Http2Stream::~Http2Stream() {
  if (buffered_ > 0) AddBuffered(-static_cast<int64_t>(buffered_));
  // The connection, which owns every stream, outlives them.
  if (heldCharge_ > 0) host_.ReleaseHeldResponseBytes(heldCharge_);
}

// --- Handler's thread ---

BodyRead Http2Stream::Read(char* buf, size_t n) {
  if (n == 0) return {};
  std::unique_lock lock(host_.mu());
  if (expectContinue && !continueAsked_) {
    continueAsked_ = true;
    if (buffered_ == 0 && !bodyEof_ && !bodyErr_) PostLocked(kHttp2EventContinue);
  }
  for (;;) {
    if (buffered_ > 0) {
      size_t taken = 0;
      while (taken < n && !chunks_.empty()) {
        const std::string& front = chunks_.front();
        size_t k = std::min(n - taken, front.size() - chunkOffset_);
        std::memcpy(buf + taken, front.data() + chunkOffset_, k);  // NOLINT: bytes, not text
        taken += k;
        chunkOffset_ += k;
        if (chunkOffset_ == front.size()) {
          chunks_.pop_front();
          chunkOffset_ = 0;
        }
      }
      buffered_ -= taken;
      AddBuffered(-static_cast<int64_t>(taken));
      credit_ += taken;
      PostCreditLocked();
      BodyRead r;
      r.n = taken;
      return r;
    }
    if (bodyEof_ || bodyErr_) {
      BodyRead r;
      r.eof = bodyEof_;
      if (!bodyEof_) r.err = bodyErr_;
      return r;
    }
    // Nothing buffered: the client waits for credit, so hand back what was read.
    if (credit_ > 0) PostLocked(kHttp2EventCredit);
    // Let the connection thread fill `buf` directly while we wait.
    readerBuf_ = buf;
    readerCap_ = n;
    readerFilled_ = 0;
    auto ready = [&] { return readerFilled_ > 0 || bodyEof_ || bodyErr_; };
    bool stalled = false;
    if (bodyReadTimeout_ > std::chrono::nanoseconds::zero()) {
      stalled = !cv_.wait_for(lock, bodyReadTimeout_, ready);
    } else {
      cv_.wait(lock, ready);
    }
    size_t got = readerFilled_;
    readerBuf_ = nullptr;
    readerCap_ = 0;
    readerFilled_ = 0;
    if (stalled) {
      // The client sent nothing while we waited: the connection resets the stream, and
      // what still comes for it is dropped and its credit returned.
      bodyErr_ = base::Error::New(base::Format("http2: no request body bytes for %s",
                                               FormatHttp2Duration(bodyReadTimeout_).c_str()));
      discardBody_ = true;
      PostLocked(kHttp2EventReadStalled);
      BodyRead r;
      r.err = bodyErr_;
      return r;
    }
    if (got > 0) {
      credit_ += got;
      PostCreditLocked();
      BodyRead r;
      r.n = got;
      return r;
    }
  }
}

void Http2Stream::WriteHeader(int status) {
  if (headRequested_ || status_ != 0) return;
  status_ = status;
}

Http2ResponseHead Http2Stream::PrepareHead(bool finishing) {
  int status = status_ != 0 ? status_ : 200;
  if (status < 100 || status > 999) status = 500;
  isHead_ = request.method == "HEAD";
  bodyAllowed_ = StatusAllowsBody(status);

  Http2ResponseHead head;
  head.status = base::Format("%03d", status);
  bool hasDate = false;
  bool hasLength = false;
  for (const auto& [rawName, value] : header_.Fields()) {
    std::string name = base::AsciiLower(rawName);
    if (name.empty() || name[0] == ':' || ConnectionSpecific(name, value)) continue;
    if (!nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()) ||
        !nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size())) {
      continue;
    }
    if (name == "content-length") {
      std::optional<int64_t> length = ParseContentLength(value);
      if (hasLength || !length) continue;  // a second or unreadable length is not sent
      hasLength = true;
      declared_ = *length;
    } else if (name == "date") {
      hasDate = true;
    }
    head.fields.emplace_back(std::move(name), value);
  }
  if (!hasDate) head.fields.emplace_back("date", HttpDate());
  if (finishing && !hasLength && bodyAllowed_ && !isHead_) {
    head.fields.emplace_back("content-length", "0");
    declared_ = 0;
  }
  head.endStream = isHead_ || !bodyAllowed_ || (finishing && declared_ <= 0);
  headRequested_ = true;
  return head;
}

bool Http2Stream::ClientGone() const {
  std::lock_guard lock(host_.mu());
  return static_cast<bool>(writeErr_);
}

base::Error Http2Stream::Write(const char* data, size_t n) {
  if (WasCut()) return base::Error::New("http: write after the answer was cut");
  // The head goes with the first bytes: one hand-over to the connection, not two.
  std::optional<Http2ResponseHead> head;
  if (!headRequested_) head = PrepareHead(false);
  base::Error refused;
  if (isHead_) {
    // A HEAD answer has no body: the bytes are dropped.
  } else if (!bodyAllowed_) {
    if (n > 0) {
      refused =
          base::Error::New("http: request method or response status code does not allow body");
    }
  } else if (declared_ >= 0 && static_cast<int64_t>(n) > declared_ - written_) {
    refused = base::Error::New("http: wrote more than the declared Content-Length");
  }
  if (isHead_ || !bodyAllowed_ || refused || n == 0) {
    if (head) {
      std::lock_guard lock(host_.mu());
      head_ = std::move(*head);
      PostLocked(kHttp2EventHead);
    }
    return refused;
  }

  // The last write of a small answer is copied and not waited for: the handler can end
  // at once, without a sleep and a wake-up for the connection thread to take the bytes,
  // which cost more than the copy. Larger writes, and writes past the connection's
  // room for copies, are taken straight from the caller's buffer.
  size_t charge = 0;
  if (declared_ >= 0 && static_cast<int64_t>(n) == declared_ - written_ &&
      n <= kHeldResponseWriteBytes && host_.TakeHeldResponseBytes(n)) {
    charge = n;
    try {
      held_.assign(data, n);
    } catch (const std::bad_alloc&) {
      host_.ReleaseHeldResponseBytes(charge);
      charge = 0;
    }
  }

  std::unique_lock lock(host_.mu());
  unsigned flags = kHttp2EventData;
  if (head) {
    head_ = std::move(*head);
    flags |= kHttp2EventHead;
  }
  if (writeErr_) {
    if (charge > 0) host_.ReleaseHeldResponseBytes(charge);
    if (head) PostLocked(kHttp2EventHead);
    return writeErr_;
  }
  out_ = charge > 0 ? held_.data() : data;
  outLen_ = n;
  outOff_ = 0;
  written_ += static_cast<int64_t>(n);
  PostLocked(flags);
  if (charge > 0) {
    // The stream keeps the copy until the connection has taken it or the stream ends.
    heldCharge_ = charge;
    return {};
  }
  cv_.wait(lock, [&] { return outOff_ == outLen_ || writeErr_; });
  bool sent = outOff_ == outLen_;
  out_ = nullptr;
  outLen_ = 0;
  outOff_ = 0;
  if (!sent) return writeErr_;
  return {};
}

void Http2Stream::Finish(bool aborted) {
  aborted = aborted || WasCut();  // a cut answer ends with RST_STREAM, as a failed handler
  std::optional<Http2ResponseHead> head;
  if (!headRequested_ && !aborted) head = PrepareHead(true);
  std::lock_guard lock(host_.mu());
  handlerDone_ = true;
  truncated_ = headRequested_ && !isHead_ && bodyAllowed_ && declared_ >= 0 && written_ < declared_;
  DropBodyLocked();
  unsigned flags = kHttp2EventFinished | (aborted ? kHttp2EventAbort : 0u);
  if (credit_ > 0) flags |= kHttp2EventCredit;
  if (head) {
    head_ = std::move(*head);
    flags |= kHttp2EventHead;
  }
  PostLocked(flags);
}

void Http2Stream::DropBodyLocked() noexcept {
  // Nobody will read the rest of the body: drop it and return its credit.
  credit_ += buffered_;
  AddBuffered(-static_cast<int64_t>(buffered_));
  chunks_.clear();
  chunkOffset_ = 0;
  buffered_ = 0;
  discardBody_ = true;
}

void Http2Stream::FinishAborted() noexcept {
  std::lock_guard lock(host_.mu());
  handlerDone_ = true;
  truncated_ = true;
  DropBodyLocked();
  PostLocked(kHttp2EventFinished | kHttp2EventAbort | kHttp2EventCredit);
}

void Http2Stream::PostCreditLocked() {
  // A body read to its end gives everything back at once: a handler that goes on
  // working for long must not sit on the connection's window.
  if (credit_ >= kCreditBatch || (bodyEof_ && buffered_ == 0)) PostLocked(kHttp2EventCredit);
}

void Http2Stream::PostLocked(unsigned flags) {
  events_ |= flags;
  if (!queued_) {
    host_.Enqueue(shared_from_this());
    queued_ = true;  // only once it is in the queue: Enqueue may fail
  }
}

// --- Connection thread, with the host's mutex held ---

size_t Http2Stream::DeliverBodyLocked(const uint8_t* data, size_t n, bool* wake) {
  if (discardBody_ || bodyErr_) return n;
  if (readerBuf_ != nullptr && readerFilled_ < readerCap_) {
    size_t k = std::min(n, readerCap_ - readerFilled_);
    std::memcpy(readerBuf_ + readerFilled_, data, k);
    readerFilled_ += k;
    data += k;
    n -= k;
    *wake = true;
  }
  if (n == 0) return 0;
  buffered_ += n;
  AddBuffered(static_cast<int64_t>(n));
  if (!chunks_.empty()) {
    std::string& back = chunks_.back();
    size_t room = std::min(n, back.capacity() - back.size());
    back.append(reinterpret_cast<const char*>(data), room);
    data += room;
    n -= room;
  }
  if (n > 0) {
    std::string chunk;
    chunk.reserve(std::max(n, kBodyChunkSize));
    chunk.append(reinterpret_cast<const char*>(data), n);
    chunks_.push_back(std::move(chunk));
  }
  return 0;
}

void Http2Stream::EndBodyLocked() {
  bodyEof_ = true;
  cv_.notify_all();
}

size_t Http2Stream::FailLocked(const base::Error& err) {
  size_t dropped = 0;
  if (!bodyEof_ && !bodyErr_) {
    bodyErr_ = err;
    dropped = buffered_;
    AddBuffered(-static_cast<int64_t>(buffered_));
    chunks_.clear();
    chunkOffset_ = 0;
    buffered_ = 0;
    discardBody_ = true;
  }
  if (!handlerDone_ && !writeErr_) writeErr_ = err;
  // A copied last write will not be sent now.
  ReleaseHeldLocked();
  cv_.notify_all();
  return dropped;
}

Http2StreamEvents Http2Stream::TakeEventsLocked() {
  Http2StreamEvents ev;
  ev.flags = events_;
  events_ = 0;
  queued_ = false;
  ev.credit = credit_;
  credit_ = 0;
  if (ev.flags & kHttp2EventHead) ev.head = std::move(head_);
  return ev;
}

Http2Stream::Pending Http2Stream::PendingResponseLocked(size_t max) {
  Pending p;
  if (outOff_ < outLen_) {
    p.data = out_ + outOff_;
    p.n = std::min(max, outLen_ - outOff_);
  } else if (handlerDone_) {
    p.truncated = truncated_;
    p.eof = !truncated_;
  }
  return p;
}

bool Http2Stream::ConsumedResponseLocked(size_t n) {
  outOff_ += n;
  if (outOff_ == outLen_) ReleaseHeldLocked();
  return outOff_ == outLen_;
}

void Http2Stream::ReleaseHeldLocked() {
  if (heldCharge_ > 0) {
    host_.ReleaseHeldResponseBytes(heldCharge_);
    heldCharge_ = 0;
  }
}

}  // namespace vexlin::http
