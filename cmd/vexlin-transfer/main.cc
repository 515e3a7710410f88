// vexlin-transfer: uploads a local image to a vexlin agent, or downloads one from it,
// sending only the data and keeping several requests in flight.
//
// Exit statuses: 0 done (or --help, --version), 1 the transfer failed (one line on standard error
// says how, and what became of the destination) or SIGTERM ended it, 2 a usage error, 130 SIGINT
// (Ctrl-C) ended it, with the same line.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/options.h"
#include "internal/json/json.h"

int main(int argc, char** argv) {
  namespace transfer = vexlin::transfer;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  transfer::Options options;
  std::string message;
  switch (transfer::ParseOptions(args, &options, &message)) {
    case transfer::ParseOutcome::kHelp:
      std::fputs(transfer::UsageText(), stdout);
      return 0;
    case transfer::ParseOutcome::kVersion:
      std::printf("vexlin-transfer %s\n", transfer::VersionText());
      return 0;
    case transfer::ParseOutcome::kUsage:
      std::fprintf(stderr, "vexlin-transfer: %s\n%s", message.c_str(), transfer::ShortUsage());
      return 2;
    case transfer::ParseOutcome::kRun:
      break;
  }
  // An agent that goes away must fail the transfer, not end the process unreported.
  std::signal(SIGPIPE, SIG_IGN);
  transfer::CatchInterrupts();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "vexlin-transfer: cannot initialise libcurl\n");
    return 1;
  }
  if (options.insecure) {
    std::fprintf(stderr, "vexlin-transfer: --insecure: the agent's certificate is not checked\n");
  }
  vexlin::json::Object summary;
  vexlin::base::Error err;
  switch (options.command) {
    case transfer::Command::kUpload:
      err = transfer::RunUpload(options, &summary);
      break;
    case transfer::Command::kDownload:
      err = transfer::RunDownload(options, &summary);
      break;
    case transfer::Command::kInfo:
      err = transfer::RunInfo(options, &summary);
      break;
    case transfer::Command::kChecksum:
      err = transfer::RunChecksum(options, &summary);
      break;
  }
  curl_global_cleanup();
  if (options.json) {
    // A failed command says so too, with the same line as on standard error.
    const char* const kNames[] = {"upload", "download", "info", "checksum"};
    summary.emplace("command", kNames[static_cast<int>(options.command)]);
    if (!options.imageUrl.empty()) summary.emplace("url", options.imageUrl);
    summary["ok"] = !err;
    if (err) summary["error"] = err.Text();
    std::printf("%s\n", vexlin::json::Write(summary).c_str());
    std::fflush(stdout);  // before the error line, when both go to one file
  }
  if (err) {
    std::fprintf(stderr, "vexlin-transfer: %s\n", err.Text().c_str());
    // What a shell reports for a command Ctrl-C ended.
    return transfer::Interrupted() == SIGINT ? 130 : 1;
  }
  return 0;
}
