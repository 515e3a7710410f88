/*
 * Checks ExtentMap's lookups over a small image, and how zerosCount and an empty image change the
 * answer.
 */
#include "plugins/nbdkit/extent_map.h"

#include <gtest/gtest.h>

namespace vexlin::nbdkit {
namespace {

using client::Extent;

TEST(ExtentMap, TellsTheRunsOverARange) {
  // Data, a listed zero run, data again (the unlisted tail is data).
  const std::vector<Extent> listed = {{0, 4096, false}, {4096, 8192, true}};
  // The list ends at 4096 + 8192 = 12288, so the tail is one data piece of 20480 - 12288 = 8192
  // bytes.
  const ExtentMap map(listed, 20480, true);
  struct Case {
    int64_t offset, length;
    bool one;
    std::vector<Extent> want;
  };
  // {4095, 2} straddles the boundary at 4096 and gets both pieces; {20480, 1} starts at the
  // image's end and gets none.
  const Case cases[] = {
      {0, 20480, false, {{0, 4096, false}, {4096, 8192, true}, {12288, 8192, false}}},
      {0, 20480, true, {{0, 4096, false}}},
      // The first run holds the offset, though it starts before it.
      {5000, 1, false, {{4096, 8192, true}}},
      {4095, 2, false, {{0, 4096, false}, {4096, 8192, true}}},
      {12288, 100, false, {{12288, 8192, false}}},
      {20480, 1, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.Covering(c.offset, c.length, c.one), c.want) << c.offset << "+" << c.length;
  }
}

TEST(ExtentMap, ZerosThatDoNotCountAreData) {
  const std::vector<Extent> listed = {{0, 4096, true}};
  EXPECT_EQ(ExtentMap(listed, 8192, false).Covering(0, 8192, false),
            (std::vector<Extent>{{0, 8192, false}}));
  // With its zeros counted, the same list splits the image at 4096.
  EXPECT_EQ(ExtentMap(listed, 8192, true).Covering(0, 8192, false),
            (std::vector<Extent>{{0, 4096, true}, {4096, 4096, false}}));
  EXPECT_TRUE(ExtentMap(listed, 0, true).Covering(0, 1, false).empty());
}

}  // namespace
}  // namespace vexlin::nbdkit
