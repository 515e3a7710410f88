// Image upload (PUT) and patch (PATCH: zero, trim, discard, flush).
#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/http/limit.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/nbd/write_stream.h"
#include "internal/server/held_body.h"
#include "internal/server/server.h"
#include "internal/server/write_order.h"

namespace vexlin::server {
namespace {

// Patch bodies are small JSON records; this bounds what a reader may buffer.
constexpr int64_t kPatchBodyLimit = 4194304;
constexpr auto kUploadRetryDelay = std::chrono::milliseconds(200);
// A Content-Range that names no readable start: the body is refused unread.
constexpr const char* kBadContentRange =
    "invalid Content-Range header: want \"bytes START-END/TOTAL\"";

void LogUploadFailure(const TransferDescriptor& desc, int64_t offset, size_t length, int attempt,
                      const base::Error& err) {
  log::Printf("upload failed transfer=%s offset=%lld length=%zu attempt=%d: %s",
              desc.TransferID.c_str(), static_cast<long long>(offset), length, attempt,
              err.Text().c_str());
}

// Counts an upload of a transfer's registration for the scope's life.
class RunningUpload {
 public:
  explicit RunningUpload(TransferProgress& progress)
      : progress_(progress), alone_(progress.UploadBegan()) {}
  ~RunningUpload() { progress_.UploadEnded(); }
  RunningUpload(const RunningUpload&) = delete;
  RunningUpload& operator=(const RunningUpload&) = delete;

  // No other upload of the transfer was running when this one began.
  bool Alone() const { return alone_; }

 private:
  TransferProgress& progress_;
  const bool alone_;
};

// The first attempt at an upload's write, made while the body arrives: each piece goes
// to the transfer's session as soon as it is in, so that receiving and writing overlap.
// The session is had at the first piece (at the end for a body shorter than one), so a
// body refused before a piece is in costs no dial. The first failure stops the writing;
// the body is still received whole, for the retry.
class FirstAttempt {
 public:
  FirstAttempt(Registry& registry, const TransferDescriptor& desc, int64_t offset)
      : registry_(registry), desc_(desc), offset_(offset) {}

  void Write(const nbd::HeldBytes& piece) {
    if (Open()) err_ = stream_->Write(piece);
  }

  // Awaits every write handed over; when the body `ended` well, a body too short for a
  // piece is written too. Returns the attempt's failure, the dial's or a write's; a
  // session whose write failed is dropped from the cache.
  base::Error Finish(bool ended) {
    if (ended) Open();
    if (stream_) err_ = stream_->Finish().second;
    if (err_ && session_) registry_.discardSession(desc_.TransferID, session_);
    return err_;
  }

  // Whether a failure came from a write, not from the dial.
  bool Wrote() const { return session_ != nullptr; }

 private:
  // True while the stream is open and has not failed; dials first.
  bool Open() {
    if (!stream_ && !err_) {
      err_ = registry_.getSession(desc_, &session_);
      if (!err_) stream_.emplace(*session_, offset_);
    }
    return stream_ && !err_;
  }

  Registry& registry_;
  const TransferDescriptor& desc_;
  const int64_t offset_;
  SessionRef session_;
  std::optional<nbd::WriteStream> stream_;  // after the session: destroyed before it
  base::Error err_;
};

// The retry of a write that failed: the whole held body again, from its start, on the
// session getSession gives now (a fresh one: the failed one was dropped), through the
// same kind of stream as the first attempt.
base::Error WriteAgain(Registry& registry, const TransferDescriptor& desc, int64_t offset,
                       const HeldBody& body) {
  SessionRef session;
  if (base::Error err = registry.getSession(desc, &session)) return err;
  nbd::WriteStream stream(*session, offset);
  for (const nbd::HeldBytes& piece : body.Pieces()) {
    if (stream.Write(piece)) break;
  }
  base::Error err = stream.Finish().second;
  if (err) {
    registry.discardSession(desc.TransferID, session);
    LogUploadFailure(desc, offset, body.Size(), 2, err);
  }
  return err;
}

}  // namespace

void Server::handleUpload(http::Context& c, const DescriptorRef& desc,
                          ProgressScope& /*progress*/) {
  if (!base::EqualFold(desc->Direction, "upload")) {
    http::Text(c, 403, "transfer descriptor is not for upload");
    return;
  }
  if (!desc->SourceFormat.empty() && !base::EqualFold(desc->SourceFormat, "raw")) {
    http::Text(c, 400, "vexlin currently supports raw upload only");
    return;
  }
  const std::optional<int64_t> offset =
      parseContentRangeStart(c.request.header.Get("Content-Range"));
  if (!offset) {
    http::Text(c, 400, kBadContentRange);
    return;
  }
  if (c.request.contentLength > kMaxUploadBytes) {
    http::Text(c, 413, "request body too large");
    return;
  }
  // The transfer's only upload, on a connection already open, gets the paced pieces
  // (held_body.h): a client that uploads one body after another then keeps the server
  // busy across the bodies' ends. Uploads side by side keep it busy as they are, and
  // small pieces would only add writes.
  // Writes of overlapping ranges reach the server in the order they came: this one
  // waits, before it reads its body, for those before it that are still running.
  const std::shared_ptr<WriteOrder> order = registry_.WriteOrderFor(desc->TransferID);
  const WriteOrder::Turn turn = order->Admit(
      *offset, c.request.contentLength >= 0 ? c.request.contentLength : kMaxUploadBytes);
  const RunningUpload running(*desc->progress);
  const bool paced = running.Alone() && registry_.SessionOpen(desc->TransferID);
  HeldBody body(dataBudget_, paced ? PieceSizes::kPaced : PieceSizes::kWhole);
  FirstAttempt first(registry_, *desc, *offset);
  base::Error bodyErr =
      body.ReadFrom(c.request, [&](const nbd::HeldBytes& piece) { first.Write(piece); });
  // Whatever the answer, it waits for the writes already at the server.
  base::Error writeErr = first.Finish(!bodyErr);
  if (writeErr && first.Wrote()) LogUploadFailure(*desc, *offset, body.Size(), 1, writeErr);
  // A bad body is answered as such, whatever its writes did, and never written again.
  if (bodyErr) {
    if (bodyErr.Is(http::ErrBodyTooLarge())) {
      http::Text(c, 413, "request body too large");
    } else if (bodyErr.Is(ErrNoMemory())) {
      log::Printf("upload failed transfer=%s: %s", desc->TransferID.c_str(),
                  bodyErr.Text().c_str());
      http::Text(c, 500, bodyErr.Text());
    } else if (bodyErr.Is(ErrBudgetExhausted())) {
      AnswerBusy(c);
    } else {
      http::Text(c, 400, bodyErr.Text());
    }
    return;
  }
  if (writeErr) {
    // A close (or stop) that began meanwhile took the connection: the transfer's
    // writes are committed, and nothing more of this body may follow them.
    if (!registry_.Current(*desc)) {
      AnswerSessionFailure(c, ErrTransferClosed());
      return;
    }
    std::this_thread::sleep_for(kUploadRetryDelay);
    metrics_.UploadRetried();
    if (base::Error err = WriteAgain(registry_, *desc, *offset, body)) {
      AnswerSessionFailure(c, registry_.RequestFailure(*desc, err));
      return;
    }
  }
  desc->progress->AddBytesWritten(static_cast<int64_t>(body.Size()));
  http::Status(c, 200);
}

void Server::handlePatch(http::Context& c, const DescriptorRef& desc, ProgressScope& /*progress*/) {
  if (!base::EqualFold(desc->Direction, "upload")) {
    http::Text(c, 403, "transfer descriptor is not for upload");
    return;
  }
  PatchRequest patch;
  http::LimitedBody body(*c.request.body, kPatchBodyLimit);
  json::ReadResult read = ReadPatch(body, &patch);
  if (read.err && !read.endOfInput) {
    http::Text(c, 400, "invalid patch body: " + read.err.Text());
    return;
  }
  std::string op = base::AsciiLower(firstNonEmpty({patch.Op, patch.Action}));
  const int64_t offset = patch.Offset != 0 ? patch.Offset : (patch.Start > 0 ? patch.Start : 0);
  const int64_t length = patch.Length != 0 ? patch.Length : (patch.Size > 0 ? patch.Size : 0);
  if (op.empty()) op = length < 1 ? "flush" : "zero";
  const bool zero = op == "zero" || op == "trim" || op == "discard";
  const bool flush = op == "flush" || op == "fsync";
  // Answering 200 to an operation that is not done would claim a zero or a flush that
  // never happened.
  if (!zero && !flush) {
    http::Text(c, 400, "unsupported patch op: " + op);
    return;
  }

  const std::shared_ptr<WriteOrder> order = registry_.WriteOrderFor(desc->TransferID);
  std::optional<WriteOrder::Turn> turn;
  if (zero && length > 0) turn.emplace(order->Admit(offset, length));
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
    return;
  }
  if (zero && length < 1) {
    http::Status(c, 200);  // nothing to zero
    return;
  }
  base::Error err = zero ? session->ZeroRange(offset, length) : session->Flush();
  if (err) {
    registry_.discardSession(desc->TransferID, session);
    AnswerSessionFailure(c, registry_.RequestFailure(*desc, err));
    return;
  }
  // The flush answers for the whole transfer: for the connections still being dropped
  // (each flushes first), and for what earlier connections lost. A flush that succeeds
  // now does not bring that back, nor undo a flush that failed: the client must not
  // take its 200 as "all is safe".
  if (base::Error loss =
          session->TransferLoss(std::chrono::steady_clock::now() + nbd::kCloseTimeout)) {
    http::Text(c, 502, loss.Text());
    return;
  }
  http::Status(c, 200);
}

}  // namespace vexlin::server
