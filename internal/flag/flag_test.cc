/*
 * Exercises the two value parsers on their own, then the whole flag set through a fixture that
 * captures its output in a string. The parser tests run tables of inputs; the flag set tests
 * compare the outcome, the bound variables and, for errors and help, the complete output. That
 * makes the expected listing an exact contract: a changed space or line order fails the tests.
 */
#include "internal/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vexlin::flag {
namespace {

TEST(ParseInt64WithBase, Forms) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
    bool outOfRange;
  };
  // The table pairs each accepted form with near misses. "9223372036854775808" is one above
  // INT64_MAX and out of range, while the same digits with a minus sign are INT64_MIN and pass.
  const Case cases[] = {
      {"0x100", true, 256, false},
      {"0X1f", true, 31, false},
      {"010", true, 8, false},
      {"0o17", true, 15, false},
      {"0b101", true, 5, false},
      {"1_048_576", true, 1048576, false},
      {"0x_1F", true, 31, false},
      {"-42", true, -42, false},
      {"+7", true, 7, false},
      {"0", true, 0, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", false, 0, true},
      {"0xffffffffffffffffff", false, 0, true},
      {"abc", false, 0, false},
      {"", false, 0, false},
      {"1__0", false, 0, false},
      {"_1", false, 0, false},
      {"1_", false, 0, false},
      {"08", false, 0, false},
      {"0x", false, 0, false},
      {"1.5", false, 0, false},
      {" 1", false, 0, false},
      {"8MiB", false, 0, false},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    bool range = false;
    EXPECT_EQ(ParseInt64WithBase(c.in, &v, &range), c.ok) << c.in;
    // The value is compared only on success, since the parser does not write it on failure.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
    // Checked for each case, so that a syntax error is never mistaken for a number that is too
    // large.
    EXPECT_EQ(range, c.outOfRange) << c.in;
  }
}

TEST(ParseBool, TheTwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts with the opposite of the expected value, so a parser that returned true without
    // storing anything would fail.
    bool v = false;
    EXPECT_TRUE(ParseBool(s, &v) && v) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBool(s, &v) && !v) << s;
  }
  // Mixed case such as "tRUE" and a leading space are refused: the match is exact, not
  // case-insensitive or trimmed.
  for (const char* s : {"", "yes", "no", "off", "fAlse", "tRUE", " 1"}) {
    bool v = true;
    EXPECT_FALSE(ParseBool(s, &v)) << s;
  }
}

// A flag set like the agent's, to check syntax and messages in isolation.
struct Fixture {
  // Must be declared before `flags`: members are initialised in this order, and the set keeps a
  // reference to the stream.
  std::ostringstream out;
  std::string text;
  std::string secret = "s3cret";
  int64_t number = 8388608;
  bool on = true;
  FlagSet flags{"prog", out};
  Fixture() {
    flags.String(&text, "text", "some text");
    // The final argument hides the default, so "s3cret" must not appear in the listing.
    flags.String(&secret, "secret", "a secret", false);
    flags.Int64(&number, "number", "a number");
    flags.Bool(&on, "on", "a switch");
  }
};

// Entries come in name order, not in the order of registration. "-text" shows no default because
// it is empty, "-secret" because it is hidden.
const char kUsage[] =
    "Usage of prog:\n"
    "  -number int\n    \ta number (default 8388608)\n"
    "  -on\n    \ta switch (default true)\n"
    "  -secret string\n    \ta secret\n"
    "  -text string\n    \tsome text\n";

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with a single dash however it was typed, as "--nope=1" shows. The case
  // with a quote and a backslash checks that the value is escaped when quoted.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-number=abc"}, "invalid value \"abc\" for flag -number: parse error"},
      {{"-number", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on=\"x\\"}, "invalid boolean value \"\\\"x\\\\\" for -on: parse error"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-number"}, "flag needs an argument: -number"},
      {{"---text=a"}, "bad flag syntax: ---text=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the output and the variables of one from reaching the
    // next.
    Fixture f;
    EXPECT_EQ(f.flags.Parse(c.args), Outcome::kBadSyntax) << c.message;
    EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpInAllFourSpellings) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    // The fixture registers neither "h" nor "help", so these names reach the built-in help.
    EXPECT_EQ(f.flags.Parse({h}), Outcome::kHelp) << h;
    EXPECT_EQ(f.out.str(), kUsage) << h;
  }
}

TEST(FlagSet, SyntaxAndStopRules) {
  {
    Fixture f;
    ASSERT_EQ(f.flags.Parse({"-text=a", "--text", "b", "-number=0x10", "-on=false"}), Outcome::kOk);
    EXPECT_EQ(f.text, "b");  // repeated flag: the last wins
    EXPECT_EQ(f.number, 16);
    EXPECT_FALSE(f.on);
  }
  {
    Fixture f;  // boolean alone means true; the next argument is not its value
    // The fixture starts with true, so it is cleared first to make the change visible.
    f.on = false;
    // "false" is then a non-flag argument and ends parsing, which is why "-text=x" has no effect.
    ASSERT_EQ(f.flags.Parse({"-on", "false", "-text=x"}), Outcome::kOk);
    EXPECT_TRUE(f.on);
    EXPECT_EQ(f.text, "");
  }
  {
    Fixture f;  // a non-flag stops parsing
    ASSERT_EQ(f.flags.Parse({"serve", "-text=x"}), Outcome::kOk);
    EXPECT_EQ(f.text, "");
  }
  {
    Fixture f;  // "--" stops parsing; a lone "-" too
    ASSERT_EQ(f.flags.Parse({"--", "-text=x"}), Outcome::kOk);
    EXPECT_EQ(f.text, "");
    // Parse starts afresh from its own arguments, so the same fixture can serve twice.
    ASSERT_EQ(f.flags.Parse({"-", "-text=x"}), Outcome::kOk);
    EXPECT_EQ(f.text, "");
  }
  {
    Fixture f;  // text flags take any value, including empty text and dashes
    ASSERT_EQ(f.flags.Parse({"-text", "-number=1"}), Outcome::kOk);
    EXPECT_EQ(f.text, "-number=1");
    // Replaces the text stored by the previous call, which shows that nothing after "=" is still a
    // value, not a missing argument.
    ASSERT_EQ(f.flags.Parse({"-text="}), Outcome::kOk);
    EXPECT_EQ(f.text, "");
  }
}

}  // namespace
}  // namespace vexlin::flag
