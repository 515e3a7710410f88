#include "internal/client/dirty_extents.h"

#include <gtest/gtest.h>

namespace vexlin::client {
namespace {

TEST(DirtyExtents, TakesOnlyAWholeCoverOfTheImage) {
  struct Case {
    std::string body;
    int64_t size;
    bool ok;
    std::vector<DirtyExtent> runs;
  };
  const Case cases[] = {
      {R"([{"dirty":false,"length":4096,"start":0,"zero":false},)"
       R"({"dirty":true,"length":8192,"start":4096,"zero":true}])",
       12288,
       true,
       {{0, 4096, false, false}, {4096, 8192, true, true}}},
      // An older agent's registered default: the whole image changed, which costs time only.
      {R"([{"dirty":true,"length":100,"start":0,"zero":false}])",
       100,
       true,
       {{0, 100, true, false}}},
      {"[]", 0, true, {}},
      // A gap, an overlap, short of the end, past it, a run without its flags, a
      // fractional start, not a list: a backup must not trust any of them.
      {R"([{"dirty":true,"length":10,"start":0,"zero":false},)"
       R"({"dirty":true,"length":10,"start":20,"zero":false}])",
       30,
       false,
       {}},
      {R"([{"dirty":true,"length":10,"start":0,"zero":false},)"
       R"({"dirty":true,"length":10,"start":5,"zero":false}])",
       15,
       false,
       {}},
      {R"([{"dirty":true,"length":10,"start":0,"zero":false}])", 20, false, {}},
      {R"([{"dirty":true,"length":30,"start":0,"zero":false}])", 20, false, {}},
      {R"([{"length":20,"start":0,"zero":false}])", 20, false, {}},
      {R"([{"dirty":true,"length":20,"start":0.5,"zero":false}])", 20, false, {}},
      {R"({"dirty":true})", 20, false, {}},
      {"[", 20, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<DirtyExtent> runs;
    base::Error err = ReadDirtyAnswer(c.body, c.size, &runs);
    EXPECT_EQ(!err, c.ok) << c.body << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(runs, c.runs) << c.body;
    }
  }
}

TEST(DirtyExtents, TotalsCountEachKind) {
  const DirtyTotals t = TotalsOf({{0, 10, false, true}, {10, 5, true, true}, {15, 7, true, false}});
  EXPECT_EQ(t.clean, 10);
  EXPECT_EQ(t.zero, 5);
  EXPECT_EQ(t.data, 7);
}

}  // namespace
}  // namespace vexlin::client
