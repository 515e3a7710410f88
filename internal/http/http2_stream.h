// One HTTP/2 stream as its handler sees it, and the meeting point between the handler's
// thread and the connection thread that owns the nghttp2 session.
//
// The handler reads the request body and writes the response through this object; it
// never touches the session. Whatever the handler needs from the session (send the
// head, send body bytes, return flow-control credit) is recorded here as an event and
// handed to the connection thread through the Http2StreamHost; the connection thread
// answers by filling the body, taking the response bytes, or failing the stream.
//
// All shared state is guarded by the connection's one mutex (the host's), so that the
// connection thread can look at many streams without a lock per stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/message.h"
#include "internal/http/request_assembly.h"

namespace vexlin::http {

class Http2Stream;

// Events a handler's thread leaves for the connection thread.
enum Http2Event : unsigned {
  kHttp2EventHead = 1u << 0,         // the response head is ready to submit
  kHttp2EventData = 1u << 1,         // response bytes wait to be sent
  kHttp2EventFinished = 1u << 2,     // the handler has returned
  kHttp2EventCredit = 1u << 3,       // request-body bytes were consumed
  kHttp2EventContinue = 1u << 4,     // the handler wants the body of an "Expect: 100-continue"
  kHttp2EventAbort = 1u << 5,        // the handler failed: reset the stream
  kHttp2EventReadStalled = 1u << 6,  // a body read waited its whole time-out: reset the stream
};

// A time bound as log lines and errors show it: "60s", "300ms".
std::string FormatHttp2Duration(std::chrono::nanoseconds d);

// The last write of a response up to this size is copied, so that its handler need not
// wait for the connection thread to take the bytes (see Http2Stream::Write).
inline constexpr size_t kHeldResponseWriteBytes = 64 * 1024;
// The most bytes of such copies one connection holds at once; a write past it waits.
inline constexpr size_t kHeldResponseBytesPerConnection = 256 * 1024;

// The connection side of a stream: its mutex guards every stream's shared state.
class Http2StreamHost {
 public:
  virtual ~Http2StreamHost() = default;
  std::mutex& mu() { return mu_; }
  // Called with mu() held: `stream` has new events; wake the connection thread.
  virtual void Enqueue(std::shared_ptr<Http2Stream> stream) = 0;

  // Room for `n` bytes of copied response bytes: false when the connection holds too
  // many. Any thread.
  bool TakeHeldResponseBytes(size_t n) {
    size_t held = heldResponseBytes_.load(std::memory_order_relaxed);
    do {
      if (held + n > kHeldResponseBytesPerConnection) return false;
    } while (!heldResponseBytes_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseHeldResponseBytes(size_t n) {
    heldResponseBytes_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;
  std::atomic<size_t> heldResponseBytes_{0};
};

// Where a stream stands on the wire, as the connection thread sees it. The stages only
// move forward (Advance), except that kSending and kSendWaiting alternate.
enum class Http2StreamStage : uint8_t {
  kReceiving,    // no response head submitted yet
  kHeadOnly,     // a head that ends the stream is submitted: no body follows
  kSending,      // the head is submitted with a body; nothing of it waits for the session
  kSendWaiting,  // response bytes or the response's end wait for the session to send them
  kEndSent,      // the response's last frame (END_STREAM) has gone out
  kResetQueued,  // we have submitted RST_STREAM
  kClosed,       // the session has closed the stream
};

// Who answers the request; independent of the stage (a client may reset a stream
// whose handler runs on).
enum class Http2HandlerStage : uint8_t {
  kNotStarted,  // the request is incomplete, or its handler has not been handed over yet
  kRunning,     // the handler was handed to a pool thread and has not posted its end
  kReturned,    // the handler returned and the connection has seen its end
  kNone,        // the connection answered or refused the request itself
};

// The connection thread's view of one stream.
struct Http2StreamState {
  Http2StreamStage stage = Http2StreamStage::kReceiving;
  Http2HandlerStage handler = Http2HandlerStage::kNotStarted;
  bool wakeQueued = false;  // in the connection's list of readers to wake

  // Moves to `to` unless the stream is there or further already.
  void Advance(Http2StreamStage to) {
    if (stage < to) stage = to;
  }
  // A reset is on its way, or the stream is gone: nothing more is sent for it.
  bool Ending() const { return stage >= Http2StreamStage::kResetQueued; }
};

// The response head as the handler fixed it, ready for the session.
struct Http2ResponseHead {
  std::string status;                                       // three digits
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
  bool endStream = false;  // no DATA follows (HEAD, a status without body, nothing written)
};

// What the connection thread takes from a stream when it handles its events.
struct Http2StreamEvents {
  unsigned flags = 0;
  size_t credit = 0;  // request-body bytes to acknowledge to the session
  Http2ResponseHead head;
};

class Http2Stream final : public BodyReader,
                          public ResponseWriter,
                          public std::enable_shared_from_this<Http2Stream> {
 public:
  // A body read that waits `bodyReadTimeout` (zero or less: no bound) without a byte
  // fails, and the connection is asked to reset the stream.
  Http2Stream(int32_t id, Http2StreamHost& host, std::chrono::nanoseconds bodyReadTimeout);
  ~Http2Stream() override;
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  int32_t Id() const { return id_; }

  // The request; filled by the connection thread before the handler starts, then the
  // handler's alone.
  Request request;
  // Set before the handler starts: the request asked for "100-continue".
  bool expectContinue = false;

  // --- Handler's thread ---
  BodyRead Read(char* buf, size_t n) override;
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(const char* data, size_t n) override;
  bool HeadSent() const override { return headRequested_; }
  int Status() const override { return status_ != 0 || !headRequested_ ? status_ : 200; }
  // The stream was reset, or its connection is gone.
  bool ClientGone() const override;
  // Called once the handler has returned (`aborted`: it ended by an exception).
  // Sends the head if nothing was written and lets the stream end.
  void Finish(bool aborted);
  // Finish(true) for when Finish itself failed: allocates nothing.
  void FinishAborted() noexcept;

  // --- Connection thread, with host.mu() held ---
  // Request-body bytes from a DATA frame. Returns how many of them the handler will
  // never read (it has finished), to be acknowledged to the session at once. Sets
  // `*wake` when a waiting reader got bytes: the caller wakes it with WakeReader(),
  // once for a whole batch of frames rather than once per frame.
  size_t DeliverBodyLocked(const uint8_t* data, size_t n, bool* wake);
  void EndBodyLocked();
  // The stream ended under the handler (reset, or the connection is gone): blocked
  // and later reads and writes fail with `err`. Returns the buffered body bytes it
  // dropped, to be acknowledged.
  size_t FailLocked(const base::Error& err);
  Http2StreamEvents TakeEventsLocked();
  // The response source of the session's data provider: bytes waiting to be sent.
  // Returns how many of at most `max` bytes are ready, and whether the body has
  // ended (`eof`) or must be cut off (`truncated`: fewer bytes than declared).
  struct Pending {
    const char* data = nullptr;
    size_t n = 0;
    bool eof = false;
    bool truncated = false;
  };
  Pending PendingResponseLocked(size_t max);
  // `n` bytes from PendingResponseLocked().data have been taken. True when that was the
  // last of the handler's write: wake it with WakeWriter() once the lock is released.
  bool ConsumedResponseLocked(size_t n);
  // Response bytes, or the response's end, wait for the session to take them.
  bool ResponsePendingLocked() const { return outOff_ < outLen_ || handlerDone_; }
  bool HandlerDoneLocked() const { return handlerDone_; }

  // --- Connection thread, without the lock ---
  void WakeReader() { cv_.notify_all(); }
  void WakeWriter() { cv_.notify_all(); }

  // --- Connection thread only (no lock) ---
  Http2StreamState state;
  // When a byte of the response last left (the clock of kSendWaiting).
  std::chrono::steady_clock::time_point sendProgress;
  size_t headerBytes = 0;  // size of the request header block so far
  RequestHead head;        // the request as it arrives, until it is complete

 private:
  // Fixes the response head from the handler's status and fields; `finishing`: the
  // handler has returned without writing. The caller posts it (kHttp2EventHead).
  Http2ResponseHead PrepareHead(bool finishing);
  void PostLocked(unsigned flags);
  // The handler has finished: the unread body is dropped and its credit returned.
  void DropBodyLocked() noexcept;
  void PostCreditLocked();
  // Gives the connection's room for copies back once a copied write is taken or dropped.
  void ReleaseHeldLocked();

  const int32_t id_;
  Http2StreamHost& host_;
  const std::chrono::nanoseconds bodyReadTimeout_;
  std::condition_variable cv_;

  // Handler's thread only.
  Headers header_;
  int status_ = 0;
  bool headRequested_ = false;
  bool bodyAllowed_ = true;  // false for HEAD and for statuses without a body
  bool isHead_ = false;
  int64_t declared_ = -1;  // the response's Content-Length, -1 when none
  int64_t written_ = 0;
  bool continueAsked_ = false;

  // Guarded by host_.mu().
  unsigned events_ = 0;
  bool queued_ = false;
  size_t credit_ = 0;
  Http2ResponseHead head_;
  // Request body: bytes not yet read, and the handler's buffer while it waits.
  std::deque<std::string> chunks_;
  size_t chunkOffset_ = 0;  // read position in chunks_.front()
  size_t buffered_ = 0;
  bool bodyEof_ = false;
  base::Error bodyErr_;
  bool discardBody_ = false;
  char* readerBuf_ = nullptr;
  size_t readerCap_ = 0;
  size_t readerFilled_ = 0;
  // Response body: the handler's buffer while Write waits for it to be taken, or the
  // copy of a last write (held_, whose bytes count as heldCharge_ against the
  // connection's room until they are taken or the stream fails).
  const char* out_ = nullptr;
  std::string held_;
  size_t heldCharge_ = 0;
  size_t outLen_ = 0;
  size_t outOff_ = 0;
  base::Error writeErr_;
  bool handlerDone_ = false;
  bool truncated_ = false;
};

}  // namespace vexlin::http
