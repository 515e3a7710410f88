// The transfer client run to its end, as its end-to-end tests drive it. The including
// test defines VEXLIN_TRANSFER_BINARY, the path of the vexlin-transfer it runs.
#pragma once

#include <string>
#include <vector>

#include "testing/process.h"

namespace vexlin::testing {

struct ClientRun {
  int status;
  std::string output;  // standard output and error
};

inline ClientRun RunClient(std::vector<std::string> args) {
  args.insert(args.begin(), VEXLIN_TRANSFER_BINARY);
  ClientRun r;
  r.status = Run(args, &r.output);
  return r;
}

}  // namespace vexlin::testing
