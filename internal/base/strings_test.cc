/*
 * Checks quoting, trimming, folding and integer parsing mostly at their edges: invalid or
 * multi-byte UTF-8, empty input and the ends of the 64-bit range.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace vexlin::base {
namespace {

TEST(Quote, EscapesLikeTheFlagAndErrorTexts) {
  struct Case {
    std::string in, want;
  };
  // The byte ff can never occur in UTF-8 and is escaped as a byte; U+00A0 and U+2028 decode
  // properly but are not printable, so they appear by number.
  const Case cases[] = {
      {"", "\"\""},
      {"nbd://host/x", "\"nbd://host/x\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t10 \n"), "10");
  // The literal is split because a hex escape would otherwise take in the "5" as another digit.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80"
                      "5\xc2\xa0"),
            "5");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(EqualFold, SimpleFolding) {
  EXPECT_TRUE(EqualFold("Download", "download"));
  EXPECT_TRUE(EqualFold("DOWNLOAD", "download"));
  EXPECT_FALSE(EqualFold("download ", "download"));
  EXPECT_TRUE(EqualFold("RAW", "raw"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  // With one side empty the loop never runs, so the final both-empty test decides.
  EXPECT_FALSE(EqualFold("", "raw"));
}

TEST(ParseDecimalInt64, Forms) {
  EXPECT_EQ(ParseDecimalInt64("+1024"), 1024);
  EXPECT_EQ(ParseDecimalInt64("-1"), -1);
  EXPECT_EQ(ParseDecimalInt64("007"), 7);
  EXPECT_EQ(ParseDecimalInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimalInt64("-9223372036854775808"), INT64_MIN);
  // The long number is INT64_MAX plus one, refused at its last digit.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1 0", "0x10", "1_0", " 1", "1.5"}) {
    EXPECT_EQ(ParseDecimalInt64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vexlin::base
