/*
 * Checks how defaults, environment variables and flags combine into a configuration, and what the
 * usage listing prints. The fixture clears the variables around each test, because the environment
 * belongs to the whole process and would carry values from one test to the next. Its Parse helper
 * checks the outcome and keeps the printed text in out_ for the tests that compare it.
 */
#include "cmd/vexlin/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vexlin::cmd {
namespace {

// A variable that parseFlags reads must be listed here too, or a value from the developer's shell
// could change the results.
const char* const kVariables[] = {
    "VEXLIN_LISTEN",    "VEXLIN_ADMIN_TOKEN",    "VEXLIN_TLS_CERT",   "VEXLIN_TLS_KEY",
    "VEXLIN_HOST_UUID", "VEXLIN_MAX_READ_BYTES", "VEXLIN_PLAIN_HTTP", "VEXLIN_NBD_CONNECTIONS"};

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  // Clears again afterwards, so that the last values set don't reach whatever runs next in this
  // process.
  void TearDown() override { SetUp(); }

  server::Config Parse(const std::vector<std::string>& args,
                       flag::Outcome want = flag::Outcome::kOk) {
    flag::Outcome outcome;
    // Emptied on each call, so out_ holds the text of the latest Parse only.
    out_.str("");
    server::Config cfg = parseFlags("vexlin", args, out_, &outcome);
    // EXPECT rather than ASSERT: the function returns a value, which gtest's fatal assertions
    // don't allow.
    EXPECT_EQ(outcome, want);
    return cfg;
  }
  std::ostringstream out_;
};

TEST_F(Settings, DefaultsWithNothingSet) {
  server::Config cfg = Parse({});
  EXPECT_EQ(cfg.ListenAddr, ":16445");
  EXPECT_EQ(cfg.AdminToken, "");
  EXPECT_EQ(cfg.TLSCertFile, "");
  EXPECT_EQ(cfg.TLSKeyFile, "");
  EXPECT_EQ(cfg.HealthHostUUID, "");
  // 8 * 1024 * 1024 bytes, or 8 MiB.
  EXPECT_EQ(cfg.MaxReadBytes, 8388608);
  EXPECT_TRUE(cfg.PlainHTTP);
  EXPECT_EQ(cfg.nbdConnections, 4);
}

TEST_F(Settings, NbdConnectionsFromTheEnvironmentAndTheFlag) {
  setenv("VEXLIN_NBD_CONNECTIONS", "2", 1);
  EXPECT_EQ(Parse({}).nbdConnections, 2);
  setenv("VEXLIN_NBD_CONNECTIONS", "many", 1);
  EXPECT_EQ(Parse({}).nbdConnections, 4) << "a value that does not parse: the default";
  // The variable still holds "many" here, so a flag works even when its variable doesn't parse.
  EXPECT_EQ(Parse({"-nbd-connections=1"}).nbdConnections, 1);
}

TEST_F(Settings, EnvironmentValues) {
  struct Case {
    const char* variable;
    const char* value;
    std::string listen;
    int64_t maxRead;
    bool plain;
  };
  // Each row sets one variable and gives all three expected fields, so a value that leaks into
  // another setting shows up. Numbers are strictly decimal: a prefix, unit, space or underscore
  // gives the default, while a sign is accepted. 9223372036854775808 is one more than the largest
  // int64_t and gives the default instead of being clamped. Booleans are as strict: "False"
  // parses, "fAlse" doesn't and leaves true. Strings are kept untrimmed, as " x " shows.
  const Case cases[] = {
      {"VEXLIN_LISTEN", "", ":16445", 8388608, true},
      {"VEXLIN_LISTEN", "127.0.0.1:1", "127.0.0.1:1", 8388608, true},
      {"VEXLIN_LISTEN", " x ", " x ", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", "0x100", ":16445", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", "8MiB", ":16445", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", " 1024", ":16445", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", "1_024", ":16445", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", "9223372036854775808", ":16445", 8388608, true},
      {"VEXLIN_MAX_READ_BYTES", "+1024", ":16445", 1024, true},
      {"VEXLIN_MAX_READ_BYTES", "-1", ":16445", -1, true},
      {"VEXLIN_MAX_READ_BYTES", "0", ":16445", 0, true},
      {"VEXLIN_PLAIN_HTTP", "no", ":16445", 8388608, true},
      {"VEXLIN_PLAIN_HTTP", "off", ":16445", 8388608, true},
      {"VEXLIN_PLAIN_HTTP", "fAlse", ":16445", 8388608, true},
      {"VEXLIN_PLAIN_HTTP", "0", ":16445", 8388608, false},
      {"VEXLIN_PLAIN_HTTP", "f", ":16445", 8388608, false},
      {"VEXLIN_PLAIN_HTTP", "False", ":16445", 8388608, false},
      {"VEXLIN_PLAIN_HTTP", "T", ":16445", 8388608, true},
  };
  for (const auto& c : cases) {
    // The loop runs inside a single test, so the variable of the previous row has to be cleared by
    // hand.
    SetUp();
    setenv(c.variable, c.value, 1);
    server::Config cfg = Parse({});
    EXPECT_EQ(cfg.ListenAddr, c.listen) << c.variable << "=" << c.value;
    EXPECT_EQ(cfg.MaxReadBytes, c.maxRead) << c.variable << "=" << c.value;
    EXPECT_EQ(cfg.PlainHTTP, c.plain) << c.variable << "=" << c.value;
  }
}

TEST_F(Settings, FlagsOverrideTheEnvironment) {
  setenv("VEXLIN_LISTEN", "127.0.0.1:1", 1);
  setenv("VEXLIN_PLAIN_HTTP", "false", 1);
  // Mixes the accepted spellings: one or two dashes, a value after "=" or as the next argument,
  // and a boolean with no value, which means true. "-listen=" sets an empty address over the
  // variable's value. The integer flag reads a leading 0 as octal, so "010" is 1 * 8 + 0 = 8.
  server::Config cfg = Parse({"-listen=", "-max-read-bytes=010", "--plain-http", "-host-uuid",
                              "h-1", "-tls-cert=c", "-tls-key", "k", "-admin-token=t"});
  EXPECT_EQ(cfg.ListenAddr, "");
  EXPECT_EQ(cfg.MaxReadBytes, 8);
  EXPECT_TRUE(cfg.PlainHTTP);
  EXPECT_EQ(cfg.HealthHostUUID, "h-1");
  EXPECT_EQ(cfg.TLSCertFile, "c");
  EXPECT_EQ(cfg.TLSKeyFile, "k");
  EXPECT_EQ(cfg.AdminToken, "t");
}

TEST_F(Settings, UsageListingShowsEnvironmentDefaultsButNeverTheToken) {
  Parse({"-help"}, flag::Outcome::kHelp);
  // Compared as a whole, which also fixes the layout and the order: by flag name, not by
  // registration. Empty string settings show no default.
  EXPECT_EQ(out_.str(),
            "Usage of vexlin:\n"
            "  -admin-token string\n    \ttoken required for internal agent APIs\n"
            "  -host-uuid string\n    \thost UUID reported in health\n"
            "  -listen string\n    \tlisten address (default \":16445\")\n"
            "  -max-read-bytes int\n    \tmax single HTTP read bytes (default 8388608)\n"
            "  -nbd-connections int\n    \tmost NBD connections per transfer when the server "
            "allows several (default 4)\n"
            "  -plain-http\n    \tserve plain HTTP instead of HTTPS (default true)\n"
            "  -tls-cert string\n    \tTLS certificate file\n"
            "  -tls-key string\n    \tTLS key file\n");

  // Values other than the built-in ones, so that the listing below can only have taken its
  // defaults from the environment.
  setenv("VEXLIN_LISTEN", "127.0.0.1:16445", 1);
  setenv("VEXLIN_ADMIN_TOKEN", "top-secret-token", 1);
  setenv("VEXLIN_PLAIN_HTTP", "0", 1);
  setenv("VEXLIN_MAX_READ_BYTES", "0", 1);
  setenv("VEXLIN_HOST_UUID", "host-1", 1);
  // A syntax error prints the listing too, after its own message, so the token has to stay out of
  // this path as well.
  Parse({"-bogus"}, flag::Outcome::kBadSyntax);
  const std::string text = out_.str();
  EXPECT_EQ(text.find("top-secret-token"), std::string::npos);
  EXPECT_NE(text.find("flag provided but not defined: -bogus\nUsage of vexlin:\n"),
            std::string::npos);
  EXPECT_NE(text.find("listen address (default \"127.0.0.1:16445\")"), std::string::npos);
  EXPECT_NE(text.find("host UUID reported in health (default \"host-1\")"), std::string::npos);
  EXPECT_NE(text.find("max single HTTP read bytes\n"), std::string::npos);  // 0: no default
  // The newline right after the text proves that no default follows; false is left out just as 0
  // is.
  EXPECT_NE(text.find("serve plain HTTP instead of HTTPS\n"), std::string::npos);
}

}  // namespace
}  // namespace vexlin::cmd
