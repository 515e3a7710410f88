// The property the HTTP/1.1 target holds the agent to: what it wrote is a sequence of
// well-formed HTTP/1.1 responses, each framed so that it ends exactly where the next
// one (or the output) begins.
#pragma once

#include <string>
#include <string_view>

namespace vexlin::fuzz {

// Empty when `out` is well formed, else what is wrong with it.
std::string CheckAnswers(std::string_view out);

}  // namespace vexlin::fuzz
