// An image as a list of pieces: runs of data, which travel, and runs of zeros, which
// do not (an upload zeroes them with one PATCH each, a download leaves them as holes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/client/extents.h"

namespace vexlin::transfer {

// A piece is an extent of the image (the agent's extents and qemu's allocation read
// into the same form), cut to the length one request carries.
using Piece = client::Extent;

// The largest data piece one request carries: the agent's default read limit, so a
// download range is never refused as too large, and well inside its upload body limit.
inline constexpr int64_t kMaxDataPiece = 8388608;

// `extents` (in order of offset, without overlap, covering [0, size)) with neighbours
// of the same kind joined and data runs cut into pieces of at most `maxData` bytes. A
// zero run stays whole: the agent zeroes any length in one request.
std::vector<Piece> SplitPieces(const std::vector<Piece>& extents, int64_t maxData);

// The bytes of each kind in `pieces`.
struct PieceTotals {
  int64_t data = 0;
  int64_t zero = 0;
};
PieceTotals Totals(const std::vector<Piece>& pieces);

// Calls `write(begin, length)` for every run of `data[0, size)` that is not all zeros,
// judged in blocks of `block` bytes aligned to `offset` (the place of data[0] in the
// image), so that a sparse file keeps its holes where whole blocks are zero.
inline constexpr int64_t kHoleBlock = 4096;
void ForEachDataRun(const char* data, size_t size, int64_t offset, int64_t block,
                    const std::function<void(size_t begin, size_t length)>& write);

// An upload's zero detection, as qemu-img convert and nbdcopy do by default: a data
// piece whose bytes `data` were read, cut into the runs that travel and the runs of
// whole aligned kHoleBlock blocks of zeros, which go as PATCH zero. A zero run shorter
// than `leastZero` between data travels with it: a request costs more than its bytes.
inline constexpr int64_t kLeastZeroRequest = 65536;
std::vector<Piece> DetectZeros(const char* data, const Piece& piece,
                               int64_t leastZero = kLeastZeroRequest);

}  // namespace vexlin::transfer
