// HeldBody: an upload's request body, held whole in memory so that a failed write can
// be made again from its start. Its pieces are handed on as they fill, to be written
// while the rest of the body is still arriving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/message.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/session.h"
#include "internal/server/data_budget.h"

namespace vexlin::server {

// Upload bodies are held whole in memory so a failed write can be repeated; this
// bounds what one request may hold.
inline constexpr int64_t kMaxUploadBytes = 67108864;

// Marks a body that could not be held for want of memory: the agent's fault, not the
// client's.
const base::Error& ErrNoMemory();

// A body that would take the process's data budget past its bound.
const base::Error& ErrBudgetExhausted();

// How a body is cut into pieces. Pieces end at each MiB of the body (a write chunk) and
// at its end; with kPaced also at kFirstPieceBytes, and at every kEndPieceBytes of the
// body within the last MiB before a declared end.
//  - kWhole: for a body whose transfer has no connection open yet (its first write
//    waits for the dial, which takes longer than a whole piece takes to arrive), and
//    for uploads side by side, which keep the server busy as they are.
//  - kPaced: for a transfer's only upload, on its connection already open: likely
//    idle since the transfer's previous upload was answered. The small first piece
//    makes the server busy again soon after the body's first bytes came; the small
//    pieces at the end make the body's last write, which its answer waits for, a
//    short one.
enum class PieceSizes { kWhole, kPaced };
inline constexpr size_t kFirstPieceBytes = 256 * 1024;
inline constexpr size_t kEndPieceBytes = 256 * 1024;

// The body grows as bytes arrive, one piece at a time (see PieceSizes), so a client
// that declares a large body and sends little makes the agent hold little; every piece
// is counted against the process's data budget first. Its memory comes from the pool
// the NBD reads use: a stream of 8 MiB uploads then reuses a few buffers instead of
// mapping, faulting in and zeroing fresh pages for every request. No piece is longer
// than a write chunk, so that each piece is one write.
class HeldBody {
 public:
  explicit HeldBody(DataBudget& budget, PieceSizes sizes = PieceSizes::kWhole)
      : share_(budget), sizes_(sizes) {}

  // The pieces as a write takes them; each shares its buffer, so that bytes of a write
  // that libnbd may still send outlive this body.
  std::vector<nbd::HeldBytes> Pieces() const;
  size_t Size() const { return total_; }

  // Reads the whole body; the error of a failed read, ErrBodyTooLarge past the bound,
  // errNoMemory or errBudgetExhausted when no room can be had for the next piece. Each
  // piece goes to `onPiece` as soon as it is full, in order, so that it can be written
  // while the rest is still arriving; the last one, however full, once the body has
  // ended well. A body that fails hands over no piece that is not full.
  using PieceFn = std::function<void(const nbd::HeldBytes&)>;
  base::Error ReadFrom(http::Request& request, const PieceFn& onPiece);

 private:
  struct Piece {
    std::shared_ptr<nbd::DataBuffer> buf;
    size_t capacity = 0;  // what the piece may take: PieceLength
    size_t size = 0;
  };

  // The length of the piece that starts at the body's byte `at` (see PieceSizes);
  // `declared` is the body's declared length, or negative without one.
  size_t PieceLength(size_t at, int64_t declared) const;
  // Makes room for the next piece.
  base::Error AddPiece(int64_t declared);
  // Adds bytes in new pieces as needed.
  base::Error Append(const char* data, size_t n, int64_t declared);
  // Hands the full pieces not handed over yet to `onPiece` (a full piece takes no more
  // bytes); with `ended`, the last one too, unless it is empty.
  void HandOver(const PieceFn& onPiece, bool ended);
  nbd::HeldBytes Held(const Piece& p) const { return {{p.buf->Data(), p.size}, p.buf}; }

  BudgetShare share_;
  const PieceSizes sizes_;
  std::vector<Piece> pieces_;
  size_t handed_ = 0;  // pieces handed to onPiece so far
  size_t total_ = 0;
};

}  // namespace vexlin::server
