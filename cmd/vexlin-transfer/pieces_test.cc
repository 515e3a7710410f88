#include "cmd/vexlin-transfer/pieces.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::transfer {
namespace {

// Five extents become three runs; the first 15 data bytes are cut at 8, the 120 zero bytes stay
// whole.
TEST(Pieces, JoinsNeighboursAndCutsDataOnly) {
  const std::vector<Piece> extents = {
      {0, 5, false}, {5, 10, false}, {15, 100, true}, {115, 20, true}, {135, 7, false}};
  const std::vector<Piece> want = {{0, 8, false}, {8, 7, false}, {15, 120, true}, {135, 7, false}};
  EXPECT_EQ(SplitPieces(extents, 8), want);
  const PieceTotals t = Totals(want);
  EXPECT_EQ(t.data, 22);
  EXPECT_EQ(t.zero, 120);
}

// With "..xx" at offset 3 the first block is cut to one byte, so the run starts at 1 and takes 3
// bytes.
TEST(Pieces, DataRunsSkipWholeZeroBlocks) {
  struct Case {
    std::string data;  // '.' a zero byte, anything else data
    int64_t offset;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  const Case cases[] = {
      {"........", 0, {}},
      {"x.......", 0, {{0, 4}}},  // a block with any data goes whole
      {"....x...", 0, {{4, 4}}},
      {"x......x", 0, {{0, 8}}},
      {"xx....xx", 2, {{0, 2}, {6, 2}}},  // blocks aligned to the image, not to the buffer
      {"..xx", 3, {{1, 3}}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    std::string data = c.data;
    // A std::string made from a literal would stop at its first zero byte, hence the dots.
    for (char& ch : data) ch = ch == '.' ? 0 : ch;
    std::vector<std::pair<size_t, size_t>> runs;
    ForEachDataRun(data.data(), data.size(), c.offset, 4,
                   [&](size_t begin, size_t n) { runs.emplace_back(begin, n); });
    EXPECT_EQ(runs, c.runs) << c.data << " at " << c.offset;
  }
}

TEST(Pieces, ZeroDetectionCutsAReadPiece) {
  // '.' a zero block of 4 KiB, 'x' a block with data; the least zero run 2 blocks.
  struct Case {
    std::string blocks;
    int64_t offset;
    std::vector<Piece> want;  // in blocks from `offset`
  };
  const Case cases[] = {
      {"xxxx", 0, {{0, 4, false}}},
      {"....", 0, {{0, 4, true}}},
      {"x..x", 0, {{0, 1, false}, {1, 2, true}, {3, 1, false}}},
      {"x.x..", 0, {{0, 3, false}, {3, 2, true}}},  // one zero block between data travels
      {"..x", 8, {{8, 2, true}, {10, 1, false}}},
      {".", 0, {{0, 1, false}}},  // shorter than a zero request is worth
  };
  constexpr int64_t kB = kHoleBlock;
  for (const Case& c : cases) {
    std::string data;
    for (char b : c.blocks) data += b == '.' ? std::string(kB, '\0') : std::string(kB, 'x');
    std::vector<Piece> want;
    for (const Piece& p : c.want) want.push_back(Piece{p.offset * kB, p.length * kB, p.zero});
    const Piece piece{c.offset * kB, static_cast<int64_t>(data.size()), false};
    EXPECT_EQ(DetectZeros(data.data(), piece, 2 * kB), want) << c.blocks;
  }
}

}  // namespace
}  // namespace vexlin::transfer
