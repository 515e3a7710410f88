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

// The response body as the destination of a read: notes whether a write failed, counts
// what the client took into the transfer's progress, and tells the download's place in
// the gate that a piece came from the server and that it went to the client.
class ResponseSink : public nbd::ByteSink {
 public:
  ResponseSink(http::ResponseWriter& writer, TransferProgress& progress, DownloadGate::Place& place)
      : writer_(writer), progress_(progress), place_(place) {}
  base::Error Write(const char* data, size_t n) override {
    place_.Moved();
    base::Error err = writer_.Write(data, n);
    place_.Moved();
    failed_ = failed_ || static_cast<bool>(err);
    if (!err) progress_.AddBytesRead(static_cast<int64_t>(n));
    return err;
  }
  bool Failed() const { return failed_; }

 private:
  http::ResponseWriter& writer_;
  TransferProgress& progress_;
  DownloadGate::Place& place_;
  bool failed_ = false;
};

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
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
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
  for (int64_t i = 0; i < layout.count; ++i) {
    pieces.push_back(nbd::DataBuffer::Allocate(static_cast<size_t>(layout.bytes)));
    if (!pieces.back()) {
      base::Error err = nbd::ErrNoReadBuffer(range.start, length);
      log::Printf("download failed transfer=%s: %s", desc->TransferID.c_str(), err.Text().c_str());
      http::Text(c, 500, err.Text());
      return;
    }
  }
  http::Headers& h = c.writer.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment");
  h.Set("Content-Length", std::to_string(length));
  if (range.partial) {
    h.Set("Content-Range",
          base::Format("bytes %lld-%lld/%lld", static_cast<long long>(range.start),
                       static_cast<long long>(range.end), static_cast<long long>(size)));
    c.writer.WriteHeader(206);
  } else {
    c.writer.WriteHeader(200);
  }
  if (length == 0) return;
  ResponseSink sink(c.writer, *desc->progress, place);
  base::Error err = session->ReadRangeTo(range.start, length, pieces, sink);
  // A client that fails to take the bytes ends its own request only: the transfer's
  // connection, which other requests share, stays up. A failed read has dropped it:
  // forget the session too.
  if (err && !sink.Failed()) registry_.discardSession(desc->TransferID, session);
  if (err) {
    progress.Failed();
    // The head is fixed already: the client gets a body shorter than declared and the
    // connection ends.
    log::Printf("download failed transfer=%s offset=%lld length=%lld: %s", desc->TransferID.c_str(),
                static_cast<long long>(range.start), static_cast<long long>(length),
                err.Text().c_str());
  }
}

}  // namespace vexlin::server
