// vexlin-transfer checksum, and what --verify shares with it: the sha256-blocks
// checksum (block_checksum.h) of a local image, the agent's of a transfer's image, and
// a line that shows the wait for the agent's answer.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "cmd/vexlin-transfer/local_image.h"
#include "cmd/vexlin-transfer/options.h"
#include "cmd/vexlin-transfer/progress.h"
#include "internal/base/error.h"
#include "internal/client/agent.h"

namespace vexlin::transfer {

// The block size the options ask for, or the agent's default.
int64_t ChecksumBlockOf(const Options& options);

// "sha256-blocks:HEX", as the command prints a checksum.
std::string ChecksumText(const std::string& hex);

// The checksum of `image`: its data read, its zero extents (qemu's block status) not.
// `meter` (may be null) counts the bytes and draws the running line.
base::Error LocalChecksum(LocalImage& image, int64_t blockBytes, ProgressMeter* meter,
                          std::string* hex);

// Waits for `answer`, showing "TEXT, 0:05" while it takes: on a terminal one line
// redrawn in place and cleared at the end, off one a line every `interval` seconds,
// nothing in the quiet and JSON modes.
client::Failure WaitShown(std::future<client::Failure>& answer, ProgressMeter::Mode mode,
                          double interval, const std::string& text);

}  // namespace vexlin::transfer
