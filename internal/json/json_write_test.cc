/*
 * Pins the exact text that Write produces for strings, numbers and containers. The table tests
 * build lists of cases and hand them to Check, which writes each value and compares the result
 * with the expected text. The nesting test instead builds its value in a loop, because the depth
 * it needs cannot be spelled as a literal, and it also exercises copying and destruction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace vexlin::json {
namespace {

struct Case {
  const char* name;
  Value value;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the streamed
// name tells which row failed.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.value), c.want) << c.name;
  }
}

// Each byte that is not part of valid UTF-8 becomes its own U+FFFD (ef bf bd), so the two-byte cut
// sequence gives two and the three-byte surrogate gives three. The control-byte input passes its
// length, 5, because it ends in a NUL that a plain C string would drop.
TEST(Write, StringEscapes) {
  Check({
      {"plain", "abc /'", R"("abc /'")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lower-case hex", std::string("\b\f\x01\x1f\0", 5),
       R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"html-sensitive", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multi-byte passes", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"invalid byte",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"each byte of a cut sequence", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong encoding", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"empty", "", R"("")"},
  });
}

// The extremes show that integers do not pass through a double, which would round
// 9223372036854775807 up to 9223372036854775808.
TEST(Write, Integers) {
  Check({
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"max", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  });
}

// Plain notation holds from 1e-6 up to but not including 1e21; outside that range an exponent
// appears. NaN and infinity become null, since JSON has no number for them.
TEST(Write, DoublesAsEcmaScriptWritesThem) {
  Check({
      {"whole", 1.0, "1"},
      {"thousand", 1e3, "1000"},
      {"fraction", 0.1, "0.1"},
      {"negative fraction", -2.5, "-2.5"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "0"},
      {"2^53 + 1 is not a double", 9007199254740993.0, "9007199254740992"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"large plain", 123456789012345680000.0, "123456789012345680000"},
      {"1e20", 1e20, "100000000000000000000"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"1.5e300", 1.5e300, "1.5e+300"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"1e-6 is plain", 1e-6, "0.000001"},
      {"1.5e-6", 1.5e-6, "0.0000015"},
      {"1.234e-6", 1.234e-6, "0.000001234"},
      {"1e-7 switches to exponent", 1e-7, "1e-7"},
      {"1.234e-7", 1.234e-7, "1.234e-7"},
      {"-1e-7", -1e-7, "-1e-7"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"digits both sides", 12345.678, "12345.678"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"not a number", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
  });
}

// Byte order puts "B" (0x42) before "a" (0x61), a prefix before the longer key, and the UTF-8 lead
// byte 0xC3 last.
TEST(Write, Containers) {
  Check({
      {"null", nullptr, "null"},
      {"bools", Array{true, false}, "[true,false]"},
      {"empty array", Array{}, "[]"},
      {"empty object", Object{}, "{}"},
      {"keys in ascending byte order",
       Object{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"aa", 5}, {"", 6}},
       "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\u00e9\":4}"},
      {"keys are escaped", Object{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
      {"whole-image extent",
       Array{
           Object{{"zero", false}, {"start", 0}, {"length", int64_t{1073741824}}, {"dirty", true}}},
       R"([{"dirty":true,"length":1073741824,"start":0,"zero":false}])"},
      {"nested", Object{{"a", Array{Object{{"b", Array{nullptr, Array{}, 1.5}}}}}},
       R"({"a":[{"b":[null,[],1.5]}]})"},
  });
}

// Values as deep as the reader accepts are written and freed without exhausting the
// stack (the destructor takes them apart iteratively).
TEST(Write, DeepNesting) {
  const int depth = 10000;
  // This empty array is the first level, so the loop starts at 1 and adds 9999 more.
  Value v = Array{};
  for (int i = 1; i < depth; ++i) {
    Array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string out = Write(v);
  EXPECT_EQ(out, std::string(depth, '[') + std::string(depth, ']'));
  Value copy = v;
  EXPECT_EQ(Write(copy), out);
}

}  // namespace
}  // namespace vexlin::json
