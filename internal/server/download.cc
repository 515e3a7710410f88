// Image download (GET) and the image path's OPTIONS answer.
#include <algorithm>
#include <vector>

#include "internal/base/strings.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/session.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// What a download answers before its body: the status and the headers that go with it.
struct DownloadHead {
  int status = 200;
  int64_t length = 0;
  std::string contentRange;  // empty for a whole image
};

void SendHead(http::ResponseWriter& writer, const DownloadHead& head) {
  http::Headers& h = writer.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment");
  h.Set("Content-Length", std::to_string(head.length));
  if (!head.contentRange.empty()) h.Set("Content-Range", head.contentRange);
  writer.WriteHeader(head.status);
}

// The response body as the destination of a read: sends the head with the first piece,
// so that a read that fails before it is still answered as an error, never as a 206
// without its bytes. Notes whether a write failed, counts what the client took into the
// transfer's progress, and tells the download's place in the gate that a piece came
// from the server and that it went to the client.
class ResponseSink : public nbd::ByteSink {
 public:
  ResponseSink(http::ResponseWriter& writer, const DownloadHead& head, TransferProgress& progress,
               DownloadGate::Place& place)
      : writer_(writer), head_(head), progress_(progress), place_(place) {}
  base::Error Write(const char* data, size_t n) override {
    place_.Moved();
    if (!headSent_) {
      SendHead(writer_, head_);
      headSent_ = true;
    }
    base::Error err = writer_.Write(data, n);
    place_.Moved();
    failed_ = failed_ || static_cast<bool>(err);
    if (!err) progress_.AddBytesRead(static_cast<int64_t>(n));
    return err;
  }
  bool Failed() const { return failed_; }
  bool HeadSent() const { return headSent_; }

 private:
  http::ResponseWriter& writer_;
  const DownloadHead& head_;
  TransferProgress& progress_;
  DownloadGate::Place& place_;
  bool headSent_ = false;
  bool failed_ = false;
};

// A range the export cannot hold: the transfer was registered with a size larger than
// its image. Said before any header, instead of a body cut at the export's end.
base::Error BeyondExport(const nbd::Session& session, int64_t start, int64_t length) {
  const int64_t exportSize = session.ExportSize();
  if (exportSize < 0 || length <= 0 || start + length <= exportSize) return {};
  return base::Error::New(
      base::Format("range beyond the end of the image: the NBD export holds %lld bytes",
                   static_cast<long long>(exportSize)));
}

// Gives every piece of `pieces` that is missing (a read abandoned in flight took it) a
// buffer of `bytes` again; false when one cannot be allocated.
bool RefillPieces(std::vector<nbd::DataBuffer>& pieces, int64_t count, int64_t bytes) {
  pieces.resize(static_cast<size_t>(count));
  for (nbd::DataBuffer& piece : pieces) {
    if (!piece) piece = nbd::DataBuffer::Allocate(static_cast<size_t>(bytes));
    if (!piece) return false;
  }
  return true;
}

// The read buffers of the downloads the gate counts aim to stay under this: while few
// run, each keeps kReadPiecesInFlight reads in flight, the depth one client needs to go
// at the server's pace; while many run, each keeps fewer, down to one, since together
// they keep the server and the network busy anyway (one download then reads and sends
// in turn while the others overlap it). Four at once hold 32 MiB with four pieces each;
// from nine at once each holds one piece, sixteen 32 MiB rather than 128, with no loss
// of throughput in the benchmark.
constexpr int64_t kDownloadBufferTarget = int64_t{32} << 20;

size_t PiecesInFlightFor(int64_t downloads) {
  const int64_t each =
      kDownloadBufferTarget / (std::max<int64_t>(downloads, 1) * nbd::kReadPieceBytes);
  return static_cast<size_t>(std::clamp<int64_t>(each, 1, nbd::kReadPiecesInFlight));
}

}  // namespace

void Server::handleImageOptions(http::Context& c) {
  c.writer.Header().Set("Allow", "GET, PUT, PATCH, OPTIONS");
  c.writer.Header().Set("Accept-Ranges", "bytes");
  http::Status(c, 200);
}

void Server::handleDownload(http::Context& c, const DescriptorRef& desc, ProgressScope& progress) {
  if (!base::EqualFold(desc->Direction, "download")) {
    http::Text(c, 403, "transfer descriptor is not for download");
    return;
  }
  const int64_t size = desc->Size < 0 ? 0 : desc->Size;
  const Range range = parseRange(c.request.header.Get("Range"), size);
  if (!range.ok) {
    c.writer.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::Text(c, 416, "range not satisfiable");
    return;
  }
  const int64_t length = range.end - range.start + 1 < 0 ? 0 : range.end - range.start + 1;
  if (cfg_.MaxReadBytes > 0 && length > cfg_.MaxReadBytes) {
    http::Text(c, 416, "range too large");
    return;
  }
  auto logFailure = [&](const base::Error& err) {
    log::Printf("download failed transfer=%s offset=%lld length=%lld: %s", desc->TransferID.c_str(),
                static_cast<long long>(range.start), static_cast<long long>(length),
                err.Text().c_str());
  };
  SessionRef session;
  bool dialled = false;
  if (base::Error err = registry_.getSession(*desc, &session, &dialled)) {
    AnswerSessionFailure(c, err);
    return;
  }
  if (base::Error err = BeyondExport(*session, range.start, length)) {
    logFailure(err);
    http::Text(c, 502, err.Text());
    return;
  }
  // Wait for this download's turn (download_gate.h), then take its buffers: counted
  // against the data budget, allocated here, and written to the client after the
  // session's lock is released. The range streams through them a piece at a time, one
  // to four pieces in flight.
  DownloadGate::Place place(downloadGate_);
  const nbd::ReadPieces layout =
      nbd::ReadPiecesFor(length, PiecesInFlightFor(static_cast<int64_t>(place.CountedAtEntry())));
  BudgetShare share(dataBudget_);
  if (!share.GrowTo(layout.bytes * layout.count)) {
    AnswerBusy(c);
    return;
  }
  std::vector<nbd::DataBuffer> pieces;
  if (!RefillPieces(pieces, layout.count, layout.bytes)) {
    base::Error err = nbd::ErrNoReadBuffer(range.start, length);
    logFailure(err);
    http::Text(c, 500, err.Text());
    return;
  }
  DownloadHead head;
  head.length = length;
  if (range.partial) {
    head.status = 206;
    head.contentRange =
        base::Format("bytes %lld-%lld/%lld", static_cast<long long>(range.start),
                     static_cast<long long>(range.end), static_cast<long long>(size));
  }
  if (length == 0) {
    SendHead(c.writer, head);
    return;
  }
  ResponseSink sink(c.writer, head, *desc->progress, place);
  base::Error err;
  for (bool again = !dialled;; again = false) {
    err = session->ReadRangeTo(range.start, length, pieces, sink);
    if (!err) return;
    // A client that fails to take the bytes ends its own request only: the transfer's
    // connection, which other requests share, stays up. A failed read has dropped it:
    // forget the session too.
    if (!sink.Failed()) registry_.discardSession(desc->TransferID, session);
    if (sink.HeadSent()) break;
    err = registry_.RequestFailure(*desc, err);
    // Nothing went out yet. A connection cached from earlier requests may have died
    // while idle (its server restarted): one fresh connection, as an upload's retry.
    if (!again || err.Is(ErrTransferClosed())) break;
    session.reset();
    if ((err = registry_.getSession(*desc, &session))) break;
    if ((err = BeyondExport(*session, range.start, length))) break;
    if (!RefillPieces(pieces, layout.count, layout.bytes)) {
      err = nbd::ErrNoReadBuffer(range.start, length);
      logFailure(err);
      http::Text(c, 500, err.Text());
      return;
    }
  }
  progress.Failed();
  logFailure(err);
  // Once the head is out, the client gets a body shorter than declared and the
  // connection ends; before, the failure is the answer.
  if (!sink.HeadSent()) AnswerSessionFailure(c, err);
}

}  // namespace vexlin::server
