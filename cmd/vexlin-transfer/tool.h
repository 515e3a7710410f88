// Running qemu's tools (qemu-img) to their end, for what qemu knows of images.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::transfer {

// Runs `args` (looked up in PATH) to its end, with standard output in *output (may be
// null). When it fails, the error is its own message: what it wrote to standard error
// (standard output if that was empty), without the "qemu-img: " its lines start with.
base::Error RunTool(std::vector<std::string> args, std::string* output = nullptr);

// `message` of qemu's tools as one line: trimmed, without their "TOOL: " prefixes.
std::string ToolMessage(const std::string& tool, const std::string& message);

}  // namespace vexlin::transfer
