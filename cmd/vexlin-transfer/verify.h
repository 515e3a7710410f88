// --verify: the local image's checksum (block_checksum.h) against the one the agent
// computes next to its storage (GET URL/checksum), both at once. Nothing travels twice
// and nothing is read back: each side reads its own data once, and neither reads its
// holes.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/vexlin-transfer/local_image.h"
#include "cmd/vexlin-transfer/options.h"
#include "cmd/vexlin-transfer/progress.h"
#include "internal/base/error.h"
#include "internal/client/agent.h"
#include "internal/json/json.h"

namespace vexlin::transfer {

// How verifying shows itself: the progress mode and the seconds between lines.
struct VerifyShow {
  ProgressMeter::Mode mode = ProgressMeter::Mode::kQuiet;
  double interval = 10;
};

// Both checksums in blocks of `blockBytes` and their comparison: "sha256-blocks:HEX"
// in *checksum when they agree, else the error that names both (or the sizes).
base::Error Verify(const std::string& localName, LocalImage& local,
                   const client::AgentOptions& agent, const std::string& url, int64_t blockBytes,
                   const VerifyShow& show, std::string* checksum);

// --verify after a download: Verify of TARGET (o.localPath, read as `format`) against
// the agent's checksum, "verified: CHECKSUM" on standard error (not with --json) and
// "verified_checksum" in *summary. A failure says TARGET is kept.
base::Error VerifyDownloaded(const Options& o, const std::string& format,
                             const client::AgentOptions& agent, json::Object* summary);

}  // namespace vexlin::transfer
