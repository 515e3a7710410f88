/*
 * Checks the cutting of extents and the search for data runs on cases small enough to follow by
 * hand, with 8-byte pieces and 4-byte blocks.
 */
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

}  // namespace
}  // namespace vexlin::transfer
