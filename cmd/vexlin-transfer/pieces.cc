/*
 * Turns an image's extents into the pieces that requests carry, and finds the zeros inside bytes
 * already read. SplitPieces works on the extent list alone, whereas DetectZeros looks at the
 * content of one piece and takes its data runs from ForEachDataRun, treating the gaps between them
 * as zeros. Nothing is kept between calls.
 */
#include "cmd/vexlin-transfer/pieces.h"

#include <algorithm>
#include <cstring>

namespace vexlin::transfer {
namespace {

bool AllZero(const char* p, size_t n) {
  // Words OR-ed together 64 bytes at a time, which the compiler turns into vector code;
  // every downloaded byte passes here.
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    // memcpy because `p` may have any alignment, which a direct uint64_t read would not allow.
    uint64_t w[8];
    std::memcpy(w, p + at, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; at < n; ++at) {
    if (p[at] != 0) return false;
  }
  return true;
}

}  // namespace

// Joins first and cuts second, so the borders of the incoming extents leave no short pieces: data
// of 5 and 10 bytes with maxData 8 becomes 8 and 7. Cuts count from the run's start, and maxData
// must be positive or the cutting loop would not advance.
std::vector<Piece> SplitPieces(const std::vector<Piece>& extents, int64_t maxData) {
  std::vector<Piece> joined;
  for (const Piece& e : extents) {
    // An empty extent of the other kind would otherwise keep its two neighbours from joining.
    if (e.length <= 0) continue;
    if (!joined.empty() && joined.back().zero == e.zero && joined.back().End() == e.offset) {
      joined.back().length += e.length;
    } else {
      joined.push_back(e);
    }
  }
  std::vector<Piece> pieces;
  for (const Piece& run : joined) {
    if (run.zero) {
      pieces.push_back(run);
      continue;
    }
    for (int64_t at = run.offset; at < run.End(); at += maxData) {
      pieces.push_back(Piece{at, std::min(maxData, run.End() - at), false});
    }
  }
  return pieces;
}

PieceTotals Totals(const std::vector<Piece>& pieces) {
  PieceTotals t;
  for (const Piece& p : pieces) (p.zero ? t.zero : t.data) += p.length;
  return t;
}

void ForEachDataRun(const char* data, size_t size, int64_t offset, int64_t block,
                    const std::function<void(size_t begin, size_t length)>& write) {
  size_t runStart = 0;
  bool inRun = false;
  size_t at = 0;
  while (at < size) {
    // The block that holds `at`, cut at its aligned end.
    const int64_t intoBlock = (offset + static_cast<int64_t>(at)) % block;
    // With offset 2 and block 4, eight bytes are judged as 2, 4 and 2.
    const size_t n = std::min(size - at, static_cast<size_t>(block - intoBlock));
    const bool zero = AllZero(data + at, n);
    if (!zero && !inRun) {
      runStart = at;
      inRun = true;
    } else if (zero && inRun) {
      write(runStart, at - runStart);
      inRun = false;
    }
    at += n;
  }
  // A run that reaches the end of the buffer has no zero block after it to close it.
  if (inRun) write(runStart, size - runStart);
}

// Zero runs are what lies between write calls. With leastZero at two blocks,
// data-zero-data-zero-zero gives three blocks of data, then two of zeros.
std::vector<Piece> DetectZeros(const char* data, const Piece& piece, int64_t leastZero) {
  std::vector<Piece> runs;
  const auto add = [&](int64_t offset, int64_t length, bool zero) {
    if (length <= 0) return;
    // A short zero run is data; neighbours of one kind are one run.
    zero = zero && length >= leastZero;
    // Kind alone decides, since the calls to add follow one another without a gap.
    if (!runs.empty() && runs.back().zero == zero) {
      runs.back().length += length;
    } else {
      runs.push_back(Piece{offset, length, zero});
    }
  };
  int64_t last = 0;  // the end of the last data run, from the piece's start
  ForEachDataRun(data, static_cast<size_t>(piece.length), piece.offset, kHoleBlock,
                 [&](size_t begin, size_t length) {
                   add(piece.offset + last, static_cast<int64_t>(begin) - last, true);
                   add(piece.offset + static_cast<int64_t>(begin), static_cast<int64_t>(length),
                       false);
                   last = static_cast<int64_t>(begin + length);
                 });
  // Adds the zeros after the last data run, or the whole piece when no data was found.
  add(piece.offset + last, piece.length - last, true);
  return runs;
}

}  // namespace vexlin::transfer
