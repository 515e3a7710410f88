#include "internal/client/extents.h"

#include <gtest/gtest.h>

namespace vexlin::client {
namespace {

TEST(Extents, ReadsWhatTheAgentLists) {
  struct Case {
    std::string body;
    std::vector<Extent> listed;
  };
  const Case cases[] = {
      // What the agent answers for a transfer registered without extents.
      {R"([{"dirty":true,"length":1073741824,"start":0,"zero":false}])", {{0, 1073741824, false}}},
      {"[]", {}},
      {R"([{"start":0,"length":4096,"zero":true},{"start":4096.0,"length":1e3}])",
       {{0, 4096, true}, {4096, 1000, false}}},
      // Not usable: no length, a fraction, a negative start, not an object; a zero that is
      // not the boolean true counts as data.
      {R"([{"start":0},{"start":1.5,"length":1},{"start":-1,"length":2},7,)"
       R"({"start":8,"length":8,"zero":"yes"}])",
       {{8, 8, false}}},
  };
  for (const Case& c : cases) {
    std::vector<Extent> listed;
    ASSERT_FALSE(ReadExtentsAnswer(c.body, &listed)) << c.body;
    EXPECT_EQ(listed, c.listed) << c.body;
  }
}

TEST(Extents, RefusesWhatIsNoList) {
  for (const char* body : {"", "{}", "[", "null"}) {
    std::vector<Extent> listed;
    EXPECT_TRUE(ReadExtentsAnswer(body, &listed)) << body;
  }
}

TEST(Extents, OnlyListedZerosBecomeHoles) {
  struct Case {
    std::vector<Extent> listed;
    int64_t size;
    std::vector<Extent> cover;
  };
  const Case cases[] = {
      {{}, 100, {{0, 100, false}}},
      {{{0, 100, false}}, 100, {{0, 100, false}}},
      {{{0, 10, false}, {10, 80, true}, {90, 10, false}},
       100,
       {{0, 10, false}, {10, 80, true}, {90, 10, false}}},
      // Unordered, past the end, and a gap: the gap is data, the excess is cut.
      {{{60, 100, true}, {0, 20, true}}, 100, {{0, 20, true}, {20, 40, false}, {60, 40, true}}},
      // A data extent over a zero one wins.
      {{{0, 100, true}, {40, 10, false}}, 100, {{0, 40, true}, {40, 10, false}, {50, 50, true}}},
      {{{0, 10, true}}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CoverImage(c.listed, c.size), c.cover);
  EXPECT_EQ(ListedEnd({{0, 10, false}, {50, 30, true}, {10, 5, false}}), 80);
}

}  // namespace
}  // namespace vexlin::client
