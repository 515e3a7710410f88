// The command line of vexlin-transfer: four commands, each with its options, and the
// usage text that scripts and the manual page quote.
//
//   vexlin-transfer upload [options] SOURCE URL
//   vexlin-transfer download [options] URL TARGET
//   vexlin-transfer info [options] URL
//   vexlin-transfer checksum [options] SOURCE|URL
//
// Options may come before, between or after the operands; "--" ends them. A value
// follows its option as the next argument or after "=" (--connections=8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlin::transfer {

enum class Command { kUpload, kDownload, kInfo, kChecksum };

struct Options {
  Command command = Command::kUpload;
  // The transfer's image URL at the agent; empty for a checksum of a local SOURCE.
  std::string imageUrl;
  // SOURCE of an upload or a checksum, TARGET of a download; empty for info.
  std::string localPath;
  // A format qemu knows ("raw", "qcow2", "vmdk", ...); empty: qemu's probe (upload) or
  // raw (download).
  std::string format;
  bool compress = false;  // download --format qcow2: compressed clusters
  int64_t connections = 4;
  bool http2 = false;
  std::string caFile;
  bool insecure = false;
  std::string pinSha256;  // normalised: "AB:CD:..."
  bool overwrite = false;
  bool incremental = false;  // download: the changed blocks into an existing TARGET
  bool detectZeroes = true;  // upload: blocks read as zeros go as PATCH zero
  int64_t timeout = 60;      // seconds a request may move no byte before it fails
  int64_t size = -1;         // upload from standard input ("-"): its bytes; -1 when not given
  bool verify = false;
  int64_t blockSize = 0;  // checksum and --verify: bytes per block; 0 for the default
  std::string readUrl;    // upload --verify: accepted and ignored (the agent checksums uploads)
  bool quiet = false;
  bool json = false;             // a JSON summary on standard output, JSON progress lines on stderr
  double progressInterval = 10;  // seconds between progress lines off a terminal
};

enum class ParseOutcome {
  kRun,      // the options are complete: run the command
  kHelp,     // --help: the usage text goes to standard output; exit 0
  kVersion,  // --version: "vexlin-transfer VERSION" goes to standard output; exit 0
  kUsage,    // a usage error: `message` and the short usage go to standard error; exit 2
};

// Reads the arguments after the program name. On kUsage, *message says what is wrong.
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options* options,
                          std::string* message);

// The whole usage text (--help), and its first lines alone (after a usage error).
const char* UsageText();
const char* ShortUsage();
// The release's version, "1.0.4".
const char* VersionText();

}  // namespace vexlin::transfer
