// Settings resolution: every setting has one environment variable, which gives the
// flag's default, and one flag, which overrides it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "internal/flag/flag.h"
#include "internal/server/config.h"

namespace vexlin::cmd {

// The variable's value when set and non-empty, else `fallback`.
std::string Getenv(const char* name, const std::string& fallback);
// The variable parsed as a base-10 integer, else `fallback` (unset, empty, unparsable).
int64_t getenvInt64(const char* name, int64_t fallback);
// The variable parsed as a boolean, else `fallback` (unset, empty, unparsable).
bool getenvBool(const char* name, bool fallback);

// Resolves the seven settings from the environment and `args` (the arguments after
// the program name). Help and flag errors are written to `out`; `*outcome` tells the
// caller whether to run, exit 0 or exit 2.
server::Config parseFlags(const std::string& program, const std::vector<std::string>& args,
                          std::ostream& out, flag::Outcome* outcome);

}  // namespace vexlin::cmd
