// The image's allocation as its NBD server reports it (NBD block status, the
// base:allocation context): which parts hold data and which read as zeros. Both the
// allocation extents and the checksum of the transfer service read it through
// AllocationReader, which asks the server in bounded pieces, so that memory stays small
// however fragmented the image is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::nbd {

class Session;

// The meta context the agent asks every server for when it dials.
inline constexpr const char* kAllocationContext = "base:allocation";
// The longest range one block-status request asks about: NBD counts are 32 bits.
inline constexpr int64_t kBlockStatusSpanBytes = int64_t{1} << 30;
// The most runs one block-status answer is taken with; the rest of the range is asked
// for again. Bounds the memory of a reader whatever the server answers.
inline constexpr size_t kBlockStatusRunsAtOnce = 4096;

// One run of the image: `length` bytes from `start` that read as zeros (`zero`) or may
// hold data. A hole that the server does not promise reads as zeros is data.
struct AllocationRun {
  int64_t start = 0;
  int64_t length = 0;
  bool zero = false;
  int64_t End() const { return start + length; }
};

// Walks [0, size) of a session's image in order, one merged run at a time: adjacent
// runs with the same `zero` come out as one. A server without base:allocation reports
// everything as data. The session must outlive the reader; a failure of the server has
// dropped its connection (Session::BlockStatus).
class AllocationReader {
 public:
  AllocationReader(Session& session, int64_t size) : session_(session), size_(size) {}

  // The next run into *run; *done once the whole size has been covered (*run then
  // unchanged).
  base::Error Next(AllocationRun* run, bool* done);

 private:
  // Asks the server about the range after what is known; false at the end of the image.
  base::Error Fill(bool* more);

  Session& session_;
  const int64_t size_;
  int64_t asked_ = 0;  // the end of the runs taken from the server so far
  std::vector<AllocationRun> batch_;
  size_t next_ = 0;  // into batch_
};

}  // namespace vexlin::nbd
