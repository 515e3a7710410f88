/*
 * Turns the argument list into an Options in two passes. The first walks the arguments in order,
 * checks each value by itself and stores it; the second runs once everything is stored and checks
 * the rules between command, options and operands, so the order in which options were given does
 * not matter there. The first problem met ends the parse with one message for the user. A request
 * for help or the version also ends it at once, before later arguments are looked at.
 */
#include "cmd/vexlin-transfer/options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cmd/vexlin-transfer/block_checksum.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/cert/fingerprint.h"
#include "internal/client/image.h"
#include "internal/imagesum/imagesum.h"

namespace vexlin::transfer {
namespace {

// The usage text and the refusal in SetValue spell this limit out as 64; change all three
// together.
constexpr int64_t kMaxConnections = 64;
// One day in seconds; the refusal in SetValue repeats the number in its text.
constexpr int64_t kMaxTimeout = 86400;

// These lines also open kUsage, so a change to a command's form belongs in both. The text ends in
// a newline because main prints it last and adds none.
constexpr const char* kShortUsage =
    "usage: vexlin-transfer upload [options] SOURCE URL\n"
    "       vexlin-transfer download [options] URL TARGET\n"
    "       vexlin-transfer info [options] URL\n"
    "       vexlin-transfer checksum [options] SOURCE|URL\n";

constexpr const char* kUsage =
    "usage: vexlin-transfer upload [options] SOURCE URL\n"
    "       vexlin-transfer download [options] URL TARGET\n"
    "       vexlin-transfer info [options] URL\n"
    "       vexlin-transfer checksum [options] SOURCE|URL\n"
    "\n"
    "Moves a disk image through a vexlin agent. SOURCE is an image file in any format qemu\n"
    "reads, TARGET the file a download writes, URL the image URL of a registered transfer,\n"
    "such as https://host:16445/ovirt-engine/api/images/ID. info tells what a transfer is;\n"
    "checksum prints the sha256-blocks checksum of a local image or, from the agent, of a\n"
    "transfer's image.\n"
    "\n"
    "options:\n"
    "  --format NAME            the format of SOURCE (default: qemu's probe) or TARGET\n"
    "                           (default: raw): raw, qcow2, vmdk, vhdx, vpc, vdi, qed, ...\n"
    "  --compress               download --format qcow2: compressed clusters\n"
    "  --connections N          requests in flight, 1 to 64 (default 4)\n"
    "  --http2                  one HTTP/2 connection with N streams (https URLs only)\n"
    "  --ca-file FILE           trust the certificates in FILE instead of the system's\n"
    "  --pin-sha256 FP          trust only the certificate of this SHA-256 fingerprint\n"
    "  --insecure               do not check the agent's certificate\n"
    "  --overwrite              download: replace an existing TARGET\n"
    "  --incremental            download: only the blocks the transfer's dirty bitmap\n"
    "                           marks, into an existing TARGET of the image's size\n"
    "  --no-detect-zeroes       upload: send blocks of zeros as data, not as zero requests\n"
    "  --timeout SECONDS        a request that moves no byte this long fails (default 60)\n"
    "  --size N                 upload from standard input (SOURCE -): its size in bytes\n"
    "  --verify                 compare the image's checksum with the agent's afterwards\n"
    "  --block-size N           checksum and --verify: bytes per block, a power of two from\n"
    "                           65536 to 67108864 (default 4194304)\n"
    "  --read-url URL           upload --verify: ignored; the agent checksums the upload\n"
    "  --quiet                  no progress and no summary\n"
    "  --json                   a JSON summary on standard output, JSON progress on stderr\n"
    "  --progress-interval SEC  seconds between progress lines off a terminal (default 10)\n"
    "  --version                the version, on standard output\n"
    "  --help                   this text\n";

// A format name as qemu spells them: lower-case letters, digits, "-" and "_".
bool IsFormatName(std::string_view name) {
  // Refusing an empty name keeps an empty Options::format free to mean that --format was not
  // given, which Check relies on.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    // "qcow2" passes; "QCOW2" and "raw,x" do not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

bool IsHttpUrl(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Seconds: a plain positive decimal number such as 10 or 0.5.
bool ParseSeconds(const std::string& text, double* seconds) {
  // strtod skips leading space and accepts a sign, so " 5" and "+5" have to be turned away before
  // it runs.
  if (text.empty() || text[0] == '+' || text[0] == '-' || base::IsSpace(text[0])) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The end pointer catches trailing text such as "10s", and isfinite catches "inf", "nan" and an
  // overflow such as 1e999. On any refusal *seconds keeps its earlier value.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0) return false;
  *seconds = v;
  return true;
}

// Holds the caller's arguments by reference and writes through the caller's pointers, so it must
// not outlive the ParseOptions call that makes it.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, Options* options, std::string* message)
      : args_(args), options_(options), message_(message) {}

  // The command has to come first: with "--json upload" the word "--json" is refused as an unknown
  // command. Options and operands may then be mixed freely, since operands are collected aside and
  // given their meaning by position after the loop.
  ParseOutcome Run() {
    if (args_.empty()) return Fail("no command given");
    const std::string& command = args_[0];
    if (command == "--help" || command == "-h" || command == "help") return ParseOutcome::kHelp;
    if (command == "--version") return ParseOutcome::kVersion;
    if (command == "upload") {
      options_->command = Command::kUpload;
    } else if (command == "download") {
      options_->command = Command::kDownload;
    } else if (command == "info") {
      options_->command = Command::kInfo;
    } else if (command == "checksum") {
      options_->command = Command::kChecksum;
    } else {
      return Fail("unknown command " + base::Quote(command) +
                  ": want upload, download, info or checksum");
    }
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // A lone "-" is an operand, the name of a standard stream. After "--" everything is an
      // operand, so a file called "--x" can be named; a second "--" is one too, because this test
      // comes before the one for the separator.
      if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
        operands.push_back(arg);
        continue;
      }
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      // Help wins over mistakes further along the line but not over earlier ones: "upload --bogus
      // --help" fails at --bogus.
      if (arg == "-h" || arg == "--help") return ParseOutcome::kHelp;
      if (arg == "--version") return ParseOutcome::kVersion;
      if (!arg.starts_with("--")) return Fail("unknown option " + arg);
      std::string name = arg.substr(2);
      std::string value;
      bool hasValue = false;
      // Splits at the first "=", so "--ca-file=a=b" gives the value "a=b". The value is copied out
      // before the name is cut short. "--format=" counts as having a value, an empty one, and does
      // not take the next argument instead.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      if (IsSwitch(name)) {
        if (hasValue) return Fail("option --" + name + " takes no value");
        SetSwitch(name);
        continue;
      }
      if (!TakesValue(name)) return Fail("unknown option --" + name);
      if (!hasValue) {
        if (i + 1 == args_.size()) return Fail("option --" + name + " needs a value");
        // The next argument is the value whatever it looks like: "--size -5" reaches SetValue as
        // "-5" and is refused there. Advancing i keeps the loop from reading it again as an
        // option.
        value = args_[++i];
      }
      // Refuse has already stored the message.
      if (!SetValue(name, value)) return ParseOutcome::kUsage;
    }
    const size_t want =
        options_->command == Command::kInfo || options_->command == Command::kChecksum ? 1 : 2;
    if (operands.size() != want) {
      return Fail(base::Format("%s needs %zu operand%s, %zu given", command.c_str(), want,
                               want == 1 ? "" : "s", operands.size()));
    }
    switch (options_->command) {
      case Command::kUpload:
        options_->localPath = operands[0];
        options_->imageUrl = operands[1];
        break;
      case Command::kDownload:
        options_->imageUrl = operands[0];
        options_->localPath = operands[1];
        break;
      case Command::kInfo:
        options_->imageUrl = operands[0];
        break;
      // The one operand goes to either field by its prefix and the other field stays empty; Check
      // tells a local image from a transfer by that.
      case Command::kChecksum:
        (IsHttpUrl(operands[0]) ? options_->imageUrl : options_->localPath) = operands[0];
        break;
    }
    // Done before Check, so that its URL rules judge the URL the commands will use. For a checksum
    // of a local image the string is empty here.
    options_->imageUrl = client::ImageUrlOf(options_->imageUrl);
    return Check();
  }

 private:
  // A switch needs its name here and a line in SetSwitch: listed only here, it would be accepted
  // and change nothing.
  static bool IsSwitch(const std::string& name) {
    return name == "http2" || name == "insecure" || name == "overwrite" || name == "verify" ||
           name == "quiet" || name == "json" || name == "compress" || name == "incremental" ||
           name == "no-detect-zeroes";
  }
  // Paired with SetValue in the same way: a name without a branch there would have its value
  // dropped silently.
  static bool TakesValue(const std::string& name) {
    return name == "format" || name == "connections" || name == "ca-file" || name == "read-url" ||
           name == "progress-interval" || name == "pin-sha256" || name == "block-size" ||
           name == "timeout" || name == "size";
  }

  void SetSwitch(const std::string& name) {
    if (name == "http2") options_->http2 = true;
    if (name == "insecure") options_->insecure = true;
    if (name == "overwrite") options_->overwrite = true;
    if (name == "verify") options_->verify = true;
    if (name == "quiet") options_->quiet = true;
    if (name == "json") options_->json = true;
    if (name == "compress") options_->compress = true;
    if (name == "incremental") options_->incremental = true;
    if (name == "no-detect-zeroes") options_->detectZeroes = false;
  }

  // Stores one value, or sets the message and returns false. A repeated option is checked each
  // time and the last one stays: "--connections 2 --connections 8" leaves 8.
  bool SetValue(const std::string& name, const std::string& value) {
    const std::string bad = "invalid value " + base::Quote(value) + " for --" + name;
    if (name == "format") {
      if (!IsFormatName(value)) return Refuse(bad + ": want a format name such as raw or qcow2");
      options_->format = value;
    } else if (name == "connections") {
      std::optional<int64_t> n = base::ParseDecimalInt64(value);
      if (!n || *n < 1 || *n > kMaxConnections) return Refuse(bad + ": want 1 to 64");
      options_->connections = *n;
    } else if (name == "ca-file") {
      // Found now, not after the agent was asked.
      if (::access(value.c_str(), R_OK) != 0) {
        return Refuse(bad + ": " + base::ErrnoDescription(errno));
      }
      options_->caFile = value;
    } else if (name == "pin-sha256") {
      // The normalized form is kept, not the text as typed.
      std::optional<std::string> pin = cert::NormalizeFingerprint(value);
      if (!pin) return Refuse(bad + ": want 32 hex pairs such as AB:CD:...:EF");
      options_->pinSha256 = *pin;
    } else if (name == "size") {
      std::optional<int64_t> n = base::ParseDecimalInt64(value);
      // Zero is a valid size, an empty image. Check therefore takes a negative size, not 0, to
      // mean that --size was not given.
      if (!n || *n < 0) return Refuse(bad + ": want a number of bytes");
      options_->size = *n;
    } else if (name == "timeout") {
      std::optional<int64_t> n = base::ParseDecimalInt64(value);
      if (!n || *n < 1 || *n > kMaxTimeout) return Refuse(bad + ": want 1 to 86400 seconds");
      options_->timeout = *n;
    } else if (name == "read-url") {
      if (!IsHttpUrl(value)) return Refuse(bad + ": want an http:// or https:// URL");
      options_->readUrl = value;
    } else if (name == "block-size") {
      std::optional<int64_t> n = base::ParseDecimalInt64(value);
      // Zero must stay refused here, since Check reads a blockSize of 0 as the option not being
      // given.
      if (!n || !imagesum::IsBlockSize(*n)) {
        return Refuse(bad + ": want a power of two from 65536 to 67108864");
      }
      options_->blockSize = *n;
    } else if (name == "progress-interval") {
      if (!ParseSeconds(value, &options_->progressInterval)) {
        return Refuse(bad + ": want a positive number of seconds");
      }
    }
    return true;
  }

  // The rules that join options and operands.
  ParseOutcome Check() {
    // Only final values are seen here, so an option counts as given when its field differs from
    // its default; giving a field a new default can make a rule below fire by itself. The rules
    // run from top to bottom and the first one broken is the one reported.
    const Options& o = *options_;
    const bool upload = o.command == Command::kUpload;
    const bool checksum = o.command == Command::kChecksum;
    // checksum takes a local image or a transfer's URL.
    if (!IsHttpUrl(o.imageUrl) && !(checksum && !o.localPath.empty())) {
      // An empty operand to checksum ends here too: it is no URL, and the local path it was stored
      // in is empty.
      return Fail("invalid URL " + base::Quote(o.imageUrl) + ": want an http:// or https:// URL");
    }
    const bool download = o.command == Command::kDownload;
    // An empty argument still counted as an operand in Run, so it has to be caught here.
    if (o.command != Command::kInfo && !checksum && o.localPath.empty()) {
      return Fail(upload ? "SOURCE is empty" : "TARGET is empty");
    }
    // The URL is empty for a checksum of a local image, where --http2 is let through without
    // effect on this rule.
    if (o.http2 && !o.imageUrl.empty() && !o.imageUrl.starts_with("https://")) {
      return Fail("--http2 needs an https:// URL: the agent offers HTTP/2 over TLS only");
    }
    if (!download && o.overwrite) return Fail("--overwrite applies to download only");
    if (o.incremental && (!download || o.overwrite || o.compress)) {
      // The std::string in the second arm is needed: two plain C strings cannot be joined with
      // "+". When both --overwrite and --compress are given, only the first is named.
      return Fail(!download ? "--incremental applies to download only"
                            : std::string("--incremental writes into an existing TARGET: ") +
                                  (o.overwrite ? "--overwrite" : "--compress") + " does not apply");
    }
    if (!upload && !o.detectZeroes) return Fail("--no-detect-zeroes applies to upload only");
    // "-" is standard input for an upload, standard output for a download: raw bytes in
    // order, which can be neither probed nor read back.
    const bool stream = (upload || download) && o.localPath == "-";
    if (stream && !o.format.empty() && o.format != "raw") {
      return Fail(std::string(upload ? "standard input" : "standard output") +
                  " carries raw bytes: --format " + o.format + " does not apply");
    }
    if (stream && o.verify) {
      return Fail(std::string("--verify cannot read ") +
                  (upload ? "standard input" : "standard output") + " back");
    }
    if (stream && download && o.json) {
      return Fail("--json and a TARGET of - both want standard output");
    }
    // Together with the next rule this ties --size to an upload from "-": required there, refused
    // elsewhere. "--size 0" satisfies it.
    if (stream && upload && o.size < 0) {
      return Fail("an upload from standard input needs --size");
    }
    if (o.size >= 0 && !(stream && upload)) {
      return Fail("--size applies to an upload from standard input (SOURCE -) only");
    }
    // The format has to be written out: a download without --format is raw, so --compress alone is
    // refused.
    if (o.compress && !(download && o.format == "qcow2")) {
      return Fail("--compress applies to download --format qcow2 only");
    }
    if (checksum && (o.verify || !o.format.empty())) {
      if (o.verify) return Fail("--verify applies to upload and download only");
      // An empty local path means the operand was a URL. A local image with --format passes
      // through this block.
      if (o.localPath.empty()) return Fail("checksum --format applies to a local SOURCE only");
    }
    if (o.blockSize != 0 && !checksum && !o.verify) {
      return Fail("--block-size applies to checksum and --verify only");
    }
    if (o.command == Command::kInfo && (!o.format.empty() || o.verify)) {
      return Fail(std::string(o.verify ? "--verify" : "--format") +
                  " applies to upload and download only");
    }
    if (!o.pinSha256.empty() && (o.insecure || !o.caFile.empty())) {
      return Fail(std::string("--pin-sha256 and ") + (o.insecure ? "--insecure" : "--ca-file") +
                  " do not go together: the pin alone decides which certificate is trusted");
    }
    // Once the only way to read an upload back; the agent's checksum took its place, and
    // scripts that give it still run.
    if (!o.readUrl.empty() && !(upload && o.verify)) {
      return Fail("--read-url applies to upload --verify only");
    }
    return ParseOutcome::kRun;
  }

  // Fail and Refuse differ only in what they return: Fail ends Run or Check directly, Refuse tells
  // SetValue's caller to stop.
  ParseOutcome Fail(const std::string& message) {
    *message_ = message;
    return ParseOutcome::kUsage;
  }
  bool Refuse(const std::string& message) {
    *message_ = message;
    return false;
  }

  const std::vector<std::string>& args_;
  Options* options_;
  std::string* message_;
};

}  // namespace

// Fills *options as it goes, so after any outcome but kRun it may be partly set and should not be
// used. *message is written only with kUsage.
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options* options,
                          std::string* message) {
  return Parser(args, options, message).Run();
}

const char* UsageText() { return kUsage; }
const char* ShortUsage() { return kShortUsage; }
const char* VersionText() { return VEXLIN_VERSION; }

}  // namespace vexlin::transfer
