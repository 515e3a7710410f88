/*
 * Checks the command-line parser by handing ParseOptions argument lists without the program name,
 * then comparing the outcome with what it left in Options or in the message. Tables of cases drive
 * most tests: a row holds the arguments and what they must yield. Accepted lines are compared
 * field by field, refused ones by the exact text of their message. The help and version tests look
 * at the outcome alone, since those requests must win even over a command line that lacks
 * operands.
 */
#include "cmd/vexlin-transfer/options.h"

#include <gtest/gtest.h>

namespace vexlin::transfer {
namespace {

// Has no trailing slash, so the info case can append one and expect this same text back. Being
// https, it also satisfies the rule that --http2 needs TLS, so that case fails or passes on the
// option alone.
constexpr const char* kUrl = "https://h:16445/ovirt-engine/api/images/t";

// Parses complete command lines and compares the fields they set, along with the defaults of those
// they leave alone.
TEST(Options, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string local, url, format;
    int64_t connections;
    // Rows fill these by position, in this order. Two swapped flags still compile, so a new field
    // has to be added at the same place in every row.
    bool http2, overwrite, verify, quiet;
    double interval;
  };
  const Case cases[] = {
      {{"upload", "disk.qcow2", kUrl},
       Command::kUpload,
       "disk.qcow2",
       kUrl,
       "",
       4,
       false,
       false,
       false,
       false,
       10},
      {{"download", kUrl, "out.raw"},
       Command::kDownload,
       "out.raw",
       kUrl,
       "",
       4,
       false,
       false,
       false,
       false,
       10},
      // Options before, between and after the operands; values after "=" or apart.
      {{"download", "--connections", "8", kUrl, "--http2", "out", "--format=qcow2", "--overwrite"},
       Command::kDownload,
       "out",
       kUrl,
       "qcow2",
       8,
       true,
       true,
       false,
       false,
       10},
      {{"upload", "--quiet", "--progress-interval=0.5", "--", "-odd-name", kUrl},
       Command::kUpload,
       "-odd-name",
       kUrl,
       "",
       4,
       false,
       false,
       false,
       true,
       0.5},
      // One slash that ends the URL's path is dropped: the agent would redirect it.
      {{"info", std::string(kUrl) + "/"},
       Command::kInfo,
       "",
       kUrl,
       "",
       4,
       false,
       false,
       false,
       false,
       10},
      {{"upload", "--verify", "--read-url", kUrl, "a", kUrl},
       Command::kUpload,
       "a",
       kUrl,
       "",
       4,
       false,
       false,
       true,
       false,
       10},
  };
  // A fresh Options per row keeps one row's values out of the next, so the 4 connections and the
  // interval of 10 expected in most rows are the initialisers of the struct.
  for (const Case& c : cases) {
    Options o;
    std::string message;
    // ASSERT ends the whole test at the first refused row, because the field checks below mean
    // something only after kRun. Printing args[1] needs at least two arguments in each row.
    ASSERT_EQ(ParseOptions(c.args, &o, &message), ParseOutcome::kRun) << c.args[1] << message;
    EXPECT_EQ(o.command, c.command);
    EXPECT_EQ(o.localPath, c.local);
    EXPECT_EQ(o.imageUrl, c.url);
    EXPECT_EQ(o.format, c.format);
    EXPECT_EQ(o.connections, c.connections);
    EXPECT_EQ(o.http2, c.http2);
    EXPECT_EQ(o.overwrite, c.overwrite);
    EXPECT_EQ(o.verify, c.verify);
    EXPECT_EQ(o.quiet, c.quiet);
    // Compared exactly, without a tolerance: 0.5 and 10 both have an exact binary form. A value
    // such as 0.1 would depend on how the text is converted.
    EXPECT_EQ(o.progressInterval, c.interval);
  }
}

// Pins the full wording of each usage error, so a reworded message in the parser must be changed
// here too.
TEST(Options, UsageErrorsSayWhat) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A row that aims at one rule satisfies the others it touches: --incremental with --compress
  // also gives --format=qcow2, and --verify on standard input also gives --size, or another
  // message could come first. Limits are tried just outside the range: 0 and 65 for 1 to 64
  // connections, 65535 for a least block size of 65536. 134217728 is a power of two, so it can
  // fail only for being above 67108864. A size of -1 must be refused because the field uses it for
  // "not given".
  const Case cases[] = {
      {{}, "no command given"},
      {{"copy", "a", "b"}, "unknown command \"copy\": want upload, download, info or checksum"},
      {{"info"}, "info needs 1 operand, 0 given"},
      {{"info", kUrl, "a"}, "info needs 1 operand, 2 given"},
      {{"info", "--verify", kUrl}, "--verify applies to upload and download only"},
      {{"upload", "a"}, "upload needs 2 operands, 1 given"},
      {{"download", kUrl, "a", "b"}, "download needs 2 operands, 3 given"},
      {{"upload", "--fast", "a", kUrl}, "unknown option --fast"},
      {{"upload", "-q", "a", kUrl}, "unknown option -q"},
      {{"upload", "a", kUrl, "--connections"}, "option --connections needs a value"},
      {{"upload", "--connections=0", "a", kUrl},
       "invalid value \"0\" for --connections: want 1 to 64"},
      {{"upload", "--connections=65", "a", kUrl},
       "invalid value \"65\" for --connections: want 1 to 64"},
      {{"upload", "--format=VMDK", "a", kUrl},
       "invalid value \"VMDK\" for --format: want a format name such as raw or qcow2"},
      {{"upload", "--format=", "a", kUrl},
       "invalid value \"\" for --format: want a format name such as raw or qcow2"},
      {{"upload", "--compress", "a", kUrl}, "--compress applies to download --format qcow2 only"},
      {{"download", "--compress", kUrl, "a"}, "--compress applies to download --format qcow2 only"},
      {{"download", "--ca-file=/nonexistent/ca.pem", kUrl, "a"},
       "invalid value \"/nonexistent/ca.pem\" for --ca-file: no such file or directory"},
      {{"download", "--pin-sha256=AB:CD", kUrl, "a"},
       "invalid value \"AB:CD\" for --pin-sha256: want 32 hex pairs such as AB:CD:...:EF"},
      {{"download", "--insecure", "--pin-sha256", std::string(64, 'a'), kUrl, "a"},
       "--pin-sha256 and --insecure do not go together: the pin alone decides which "
       "certificate is trusted"},
      {{"upload", "--quiet=yes", "a", kUrl}, "option --quiet takes no value"},
      {{"upload", "--progress-interval=0", "a", kUrl},
       "invalid value \"0\" for --progress-interval: want a positive number of seconds"},
      {{"upload", "a", "ftp://h/x"}, "invalid URL \"ftp://h/x\": want an http:// or https:// URL"},
      {{"upload", "--http2", "a", "http://h/x"},
       "--http2 needs an https:// URL: the agent offers HTTP/2 over TLS only"},
      {{"upload", "--overwrite", "a", kUrl}, "--overwrite applies to download only"},
      {{"info", "--incremental", kUrl}, "--incremental applies to download only"},
      {{"download", "--incremental", "--overwrite", kUrl, "a"},
       "--incremental writes into an existing TARGET: --overwrite does not apply"},
      {{"download", "--incremental", "--compress", "--format=qcow2", kUrl, "a"},
       "--incremental writes into an existing TARGET: --compress does not apply"},
      {{"download", "--no-detect-zeroes", kUrl, "a"}, "--no-detect-zeroes applies to upload only"},
      {{"upload", "-", kUrl}, "an upload from standard input needs --size"},
      {{"upload", "--size=10", "a", kUrl},
       "--size applies to an upload from standard input (SOURCE -) only"},
      {{"upload", "--size=-1", "-", kUrl},
       "invalid value \"-1\" for --size: want a number of bytes"},
      {{"upload", "--size=10", "--verify", "-", kUrl}, "--verify cannot read standard input back"},
      {{"download", "--json", kUrl, "-"}, "--json and a TARGET of - both want standard output"},
      {{"download", "--format=vmdk", kUrl, "-"},
       "standard output carries raw bytes: --format vmdk does not apply"},
      {{"info", "--timeout=x", kUrl}, "invalid value \"x\" for --timeout: want 1 to 86400 seconds"},
      {{"checksum"}, "checksum needs 1 operand, 0 given"},
      {{"checksum", "a", kUrl}, "checksum needs 1 operand, 2 given"},
      {{"checksum", ""}, "invalid URL \"\": want an http:// or https:// URL"},
      {{"checksum", "--verify", "a"}, "--verify applies to upload and download only"},
      {{"checksum", "--format=qcow2", kUrl}, "checksum --format applies to a local SOURCE only"},
      {{"checksum", "--block-size=65535", "a"},
       "invalid value \"65535\" for --block-size: want a power of two from 65536 to 67108864"},
      {{"checksum", "--block-size=134217728", "a"},
       "invalid value \"134217728\" for --block-size: want a power of two from 65536 to "
       "67108864"},
      {{"download", "--block-size=65536", kUrl, "a"},
       "--block-size applies to checksum and --verify only"},
      {{"download", "--read-url", kUrl, kUrl, "a"}, "--read-url applies to upload --verify only"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string message;
    // The label is the expected message rather than args.back(), which would be undefined for the
    // first row, whose argument list is empty. EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(ParseOptions(c.args, &o, &message), ParseOutcome::kUsage) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

// Covers --json, --compress, --incremental and the certificate pin, which the table of accepted
// lines has no columns for.
TEST(Options, NewerOptions) {
  Options o;
  std::string message;
  ASSERT_EQ(ParseOptions({"download", "--format=vmdk", "--json", kUrl, "d.vmdk"}, &o, &message),
            ParseOutcome::kRun)
      << message;
  EXPECT_EQ(o.format, "vmdk");
  EXPECT_TRUE(o.json);
  // Parses into the same `o` as before, so the checks that follow concern options this call names,
  // or --incremental, which neither call names.
  ASSERT_EQ(ParseOptions({"download", "--format=qcow2", "--compress", "--pin-sha256",
                          std::string(64, 'a'), kUrl, "d.qcow2"},
                         &o, &message),
            ParseOutcome::kRun)
      << message;
  EXPECT_TRUE(o.compress);
  EXPECT_FALSE(o.incremental);
  // A separate Options, so `o` still holds the pin from the qcow2 download when it is compared
  // below.
  Options inc;
  ASSERT_EQ(
      ParseOptions({"download", "--incremental", "--verify", kUrl, "o.qcow2"}, &inc, &message),
      ParseOutcome::kRun)
      << message;
  EXPECT_TRUE(inc.incremental);
  // The 64 lower-case digits given above must come back as 32 upper-case pairs joined by colons:
  // 64 digits and 31 colons, 95 characters.
  std::string pin;
  for (int i = 0; i < 32; ++i) pin += i == 0 ? "AA" : ":AA";
  EXPECT_EQ(o.pinSha256, pin);
  Options info;
  ASSERT_EQ(ParseOptions({"info", "--json", kUrl}, &info, &message), ParseOutcome::kRun);
  EXPECT_EQ(info.command, Command::kInfo);
  EXPECT_EQ(info.imageUrl, kUrl);
  EXPECT_TRUE(info.localPath.empty());
  // "upload --version" has no operands and the first list has no command, yet neither may end as a
  // usage error. `o` still carries earlier values here, which is harmless as only the outcome is
  // checked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"upload", "--version"}, {"info", kUrl, "--version"}}) {
    EXPECT_EQ(ParseOptions(args, &o, &message), ParseOutcome::kVersion) << args.back();
  }
}

// The single operand of checksum lands in imageUrl or in localPath depending on its form, and the
// other field must stay empty. The upload rows fill both and show that --verify accepts a block
// size.
TEST(Options, ChecksumTakesAnImageOrAUrl) {
  struct Case {
    std::vector<std::string> args;
    std::string local, url;
    int64_t blockSize;  // 0: the default
  };
  // Both ends of the block size range are accepted here, 65536 and 67108864 (1 << 26), while the
  // usage error table refuses the values beyond them. "-disk" counts as an operand because it
  // follows "--".
  const Case cases[] = {
      {{"checksum", "disk.qcow2"}, "disk.qcow2", "", 0},
      {{"checksum", "--block-size", "65536", "--json", kUrl}, "", kUrl, 65536},
      {{"checksum", "--format=raw", "--block-size=67108864", "--", "-disk"}, "-disk", "", 1 << 26},
      {{"upload", "--verify", "--block-size=1048576", "a", kUrl}, "a", kUrl, 1 << 20},
      // --read-url is no longer needed and is ignored.
      {{"upload", "--verify", "a", kUrl}, "a", kUrl, 0},
      {{"upload", "--verify", "--read-url", kUrl, "a", kUrl}, "a", kUrl, 0},
  };
  for (const Case& c : cases) {
    Options o;
    std::string message;
    ASSERT_EQ(ParseOptions(c.args, &o, &message), ParseOutcome::kRun) << c.args.back() << message;
    EXPECT_EQ(o.localPath, c.local);
    EXPECT_EQ(o.imageUrl, c.url);
    EXPECT_EQ(o.blockSize, c.blockSize);
  }
}

// Help is expected as an option, as a bare word and as -h, even where operands are missing:
// "download a -h" has one of its two.
TEST(Options, HelpWins) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help"}, {"upload", "--help"}, {"download", "a", "-h"}}) {
    Options o;
    std::string message;
    EXPECT_EQ(ParseOptions(args, &o, &message), ParseOutcome::kHelp) << args.back();
  }
  // The short usage must be a literal prefix of the full text, so an edit to the opening lines of
  // one has to be made in the other.
  EXPECT_TRUE(std::string(UsageText()).starts_with(ShortUsage()));
}

}  // namespace
}  // namespace vexlin::transfer
