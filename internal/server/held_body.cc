#include "internal/server/held_body.h"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/http/limit.h"

namespace vexlin::server {

const base::Error& ErrNoMemory() {
  static const base::Error kErr = base::Error::New("out of memory");
  return kErr;
}

const base::Error& ErrBudgetExhausted() {
  static const base::Error kErr = base::Error::New(kBusyText);
  return kErr;
}

std::vector<nbd::HeldBytes> HeldBody::Pieces() const {
  std::vector<nbd::HeldBytes> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) out.push_back(Held(p));
  return out;
}

base::Error HeldBody::ReadFrom(http::Request& request, const PieceFn& onPiece) {
  http::LimitedBody body(*request.body, kMaxUploadBytes);
  const int64_t declared = request.contentLength;
  for (;;) {
    if (pieces_.empty() || pieces_.back().size == pieces_.back().capacity) {
      // Bytes are flowing and more are declared: the next piece is made at once and
      // filled straight from the connection.
      if (!pieces_.empty() && declared >= 0 && total_ < static_cast<uint64_t>(declared)) {
        if (base::Error err = AddPiece(declared)) return err;
        continue;
      }
      // The first piece waits for the first bytes, and at a declared end or without a
      // declared length, look for more before making room: a client that sends nothing
      // holds nothing, and the end of a body costs no piece.
      char probe[4096];
      http::BodyRead r = body.Read(probe, sizeof probe);
      if (r.n > 0) {
        if (base::Error err = Append(probe, r.n, declared)) return err;
      }
      if (r.err) return r.err;
      HandOver(onPiece, r.eof);
      if (r.eof) return {};
      continue;
    }
    Piece& last = pieces_.back();
    http::BodyRead r = body.Read(last.buf->Data() + last.size, last.capacity - last.size);
    last.size += r.n;
    total_ += r.n;
    if (r.err) return r.err;
    HandOver(onPiece, r.eof);
    if (r.eof) return {};
  }
}

void HeldBody::HandOver(const PieceFn& onPiece, bool ended) {
  for (; handed_ < pieces_.size(); ++handed_) {
    const Piece& p = pieces_[handed_];
    if (p.size < p.capacity && !ended) return;
    if (p.size > 0) onPiece(Held(p));
  }
}

size_t HeldBody::PieceLength(size_t at, int64_t declared) const {
  constexpr size_t kMiB = nbd::kWriteChunkBytes;
  size_t end = (at / kMiB + 1) * kMiB;  // the body's next MiB
  const bool known = declared >= 0 && static_cast<uint64_t>(declared) > at;
  if (sizes_ == PieceSizes::kPaced) {
    if (at < kFirstPieceBytes) end = kFirstPieceBytes;
    if (known) {
      // Within the last MiB before the declared end, every kEndPieceBytes of the body.
      const auto length = static_cast<size_t>(declared);
      const size_t from = std::max(at, length > kMiB ? length - kMiB : 0);
      end = std::min(end, (from / kEndPieceBytes + 1) * kEndPieceBytes);
    }
  }
  if (known) end = std::min(end, static_cast<size_t>(declared));
  return end - at;
}

base::Error HeldBody::AddPiece(int64_t declared) {
  const size_t capacity = PieceLength(total_, declared);
  if (!share_.GrowTo(static_cast<int64_t>(total_ + capacity))) return ErrBudgetExhausted();
  nbd::DataBuffer buf = nbd::DataBuffer::Allocate(capacity);
  if (!buf) {
    return base::Error::Wrap(
        base::Format("cannot allocate upload buffer: length=%zu", total_ + capacity),
        ErrNoMemory());
  }
  pieces_.push_back({std::make_shared<nbd::DataBuffer>(std::move(buf)), capacity, 0});
  return {};
}

base::Error HeldBody::Append(const char* data, size_t n, int64_t declared) {
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().size == pieces_.back().capacity) {
      if (base::Error err = AddPiece(declared)) return err;
    }
    Piece& last = pieces_.back();
    size_t take = std::min(n, last.capacity - last.size);
    std::memcpy(last.buf->Data() + last.size, data, take);
    last.size += take;
    total_ += take;
    data += take;
    n -= take;
  }
  return {};
}

}  // namespace vexlin::server
