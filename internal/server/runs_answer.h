// The streamed JSON answers of the extents route that the agent reads from its NBD
// server (the allocation, the dirty bitmap): an array written as its runs are read, so
// that memory stays bounded however fragmented the image is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/http/router.h"
#include "internal/server/progress.h"

namespace vexlin::server {

// Appends the next run's JSON object to *out, or sets *done once there is none.
using NextRun = std::function<base::Error(std::string* out, bool* done)>;
// Told the count of runs once all are read, before the answer's last bytes go out.
using RunsRead = std::function<void(int64_t count)>;

struct RunsAnswer {
  enum class End {
    kWritten,  // the whole array went out, or a client that went away was given up on
    kFailed,   // `next` failed: `err`
  };
  End end = End::kWritten;
  base::Error err;
  int64_t count = 0;  // runs written
  bool sent = false;  // some of the answer went out before the failure
};

// Writes "[run,run,...]" with status 200 in writes of about 64 KiB. An answer that fits
// in one goes with its exact length, so that a failure before it went can still be an
// error answer, which is then the caller's to give (RunsAnswer::sent false). A failure
// after the head went out cuts the answer. A client that goes away counts as a failed
// request (`progress`).
RunsAnswer WriteRunsAnswer(http::Context& c, ProgressScope& progress, const NextRun& next,
                           const RunsRead& read);

}  // namespace vexlin::server
