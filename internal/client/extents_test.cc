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
      // Fields nested or of another type count as missing; values inside them, and
      // elements that are lists, are no fields.
      {R"([{"start":{"start":0},"length":5},[{"start":0,"length":1}],)"
       R"({"x":{"start":1,"length":2},"start":3,"length":[4],"zero":true},)"
       R"({"zero":true,"length":6,"start":9,"dirty":false}])",
       {{9, 6, true}}},
      // A run that continues the one before with the same kind is one with it.
      {R"([{"start":0,"length":10,"zero":false},{"start":10,"length":5,"zero":false},)"
       R"({"start":15,"length":5,"zero":true},{"start":20,"length":5,"zero":true},)"
       R"({"start":30,"length":5,"zero":true}])",
       {{0, 15, false}, {15, 10, true}, {30, 5, true}}},
  };
  for (const Case& c : cases) {
    std::vector<Extent> listed;
    ASSERT_FALSE(ReadExtentsAnswer(c.body, &listed)) << c.body;
    EXPECT_EQ(listed, c.listed) << c.body;
    // The same, a byte at a time, after a first attempt cut short.
    ExtentsReader reader;
    ASSERT_FALSE(reader.Take(c.body.substr(0, c.body.size() / 2)));
    reader.Restart();
    for (char ch : c.body) ASSERT_FALSE(reader.Take(std::string_view(&ch, 1))) << c.body;
    std::vector<Extent> streamed;
    ASSERT_FALSE(reader.Finish(&streamed)) << c.body;
    EXPECT_EQ(streamed, c.listed) << c.body;
  }
}

TEST(Extents, RefusesWhatIsNoList) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "extents answer is not JSON: "},
      {"[", "extents answer is not JSON: "},
      {"[] x", "extents answer is not JSON: "},
      {"[{\"start\":0,\"length\":1},", "extents answer is not JSON: "},
      {"{}", "extents answer is not a JSON array"},
      {"null", "extents answer is not a JSON array"},
      {"\"[]\"", "extents answer is not a JSON array"},
  };
  for (const auto& [body, says] : cases) {
    std::vector<Extent> listed;
    base::Error err = ReadExtentsAnswer(body, &listed);
    EXPECT_TRUE(err) << body;
    EXPECT_TRUE(err.Text().starts_with(says)) << body << ": " << err.Text();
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
