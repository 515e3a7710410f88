/*
 * Checks the header parsers against tables of input and expected result, and the choice among
 * values with three direct calls. The tables pin the edges where a small change of parsing would
 * serve or overwrite the wrong bytes: blanks, signs, overflow, a missing unit and ends outside the
 * image.
 */
#include <gtest/gtest.h>

#include "internal/server/ranges.h"

namespace vexlin::server {
namespace {

TEST(ParseRange, Table) {
  struct Case {
    std::string raw;
    int64_t size;
    bool ok;
    int64_t start, end;
    bool partial;
  };
  // Refused rows expect start and end 0, the defaults of Range. An end beyond the image is cut to
  // 99 when it fits an int64, as in 90-500, but one too large to parse refuses the whole range. In
  // "5-10-20" the first dash splits, which leaves "10-20" as an unreadable end.
  const Case cases[] = {
      {"", 0, true, 0, -1, false},
      {"bytes=5-1", 0, true, 0, -1, false},  // size 0: whatever the header says
      {"bytes=-1", 0, true, 0, -1, false},
      {"", 100, true, 0, 99, false},
      {"bytes=0-", 100, true, 0, 99, true},
      {"bytes=10-19", 100, true, 10, 19, true},
      {"bytes=90-500", 100, true, 90, 99, true},
      {"bytes= 10 - 19 ", 100, true, 10, 19, true},
      {"bytes=+10-19", 100, true, 10, 19, true},
      {"bytes=010-019", 100, true, 10, 19, true},
      {"bytes=\xe3\x80\x80"
       "10-19",
       100, true, 10, 19, true},  // Unicode white space
      {"bytes=99-99", 100, true, 99, 99, true},
      {"bytes=100-", 100, false, 0, 0, false},
      {"bytes=100-120", 100, false, 0, 0, false},
      {"bytes=-10", 100, false, 0, 0, false},
      {"bytes=0-1,5-6", 100, false, 0, 0, false},
      {"Bytes=0-1", 100, false, 0, 0, false},
      {"bytes =0-1", 100, false, 0, 0, false},
      {" bytes=0-1", 100, false, 0, 0, false},
      {"bytes=abc-1", 100, false, 0, 0, false},
      {"bytes=5", 100, false, 0, 0, false},
      {"bytes=", 100, false, 0, 0, false},
      {"bytes=20-10", 100, false, 0, 0, false},
      {"bytes=5-10-20", 100, false, 0, 0, false},
      {"bytes=5--3", 100, false, 0, 0, false},
      {"bytes=1 0-19", 100, false, 0, 0, false},
      {"bytes=1.5-19", 100, false, 0, 0, false},
      {"bytes=0-99999999999999999999", 100, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    Range r = parseRange(c.raw, c.size);
    // Names the row in each failure below, since the rows share the same four checks.
    SCOPED_TRACE(c.raw + " size " + std::to_string(c.size));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.partial, c.partial);
  }
}

TEST(ParseContentRangeStart, Table) {
  // The two rows around 9223372036854775807 mark the largest start accepted and the first that
  // overflows. "bytes=5-9" fails because the unit is removed only when a blank follows it, so
  // "bytes=5" is left as the number.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"bytes 1048576-2097151/4194304", 1048576},
      {"1048576-2097151/4194304", 1048576},
      {"bytes  7 -9/10", 7},
      {" 7-", 7},
      {"+7-9", 7},
      {"bytes 9223372036854775807-", INT64_MAX},
      // Blank: no range named, the image's start.
      {"", 0},
      {"   ", 0},
      // There but unreadable: refused rather than written at 0.
      {"bytes */100", std::nullopt},
      {"bytes=5-9", std::nullopt},
      {"Bytes 5-9/10", std::nullopt},
      {"bytes -5-9", std::nullopt},
      {"bytes ", std::nullopt},
      {"5", std::nullopt},
      {"-5-9", std::nullopt},
      {"x-9", std::nullopt},
      {"bytes x-1", std::nullopt},
      {"99999999999999999999-1", std::nullopt},
      {"bytes 9223372036854775808-", std::nullopt},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parseContentRangeStart(raw), want) << raw;
}

TEST(FirstNonEmpty, TrimsAndPrefersTheFirst) {
  EXPECT_EQ(firstNonEmpty({"  ", " Trim "}), "Trim");
  EXPECT_EQ(firstNonEmpty({"zero", "flush"}), "zero");
  // A tab counts as blank, so nothing is left to choose.
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
}

}  // namespace
}  // namespace vexlin::server
