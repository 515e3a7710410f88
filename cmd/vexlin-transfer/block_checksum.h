// The image checksum the agent answers on its checksum route, "sha256-blocks"
// (internal/imagesum holds its definition), computed here for a local image, so that
// one line compares the two.
//
// A block the image's allocation lists as zeros is never read: its digest is that of a
// zero block of its length, computed once per length. The other blocks are hashed on a
// few threads of their own (their zero runs are not read either), and the digests go
// into the checksum in block order. A source that takes reads from several threads at
// once (a file read with pread) is read by those threads, each block in small pieces
// that are hashed while the CPU cache still holds them: a reader that copies whole
// blocks into memory for others to hash ran at a third of that pace. Any other source
// is read in order on the calling thread, into a few buffers of one block each, while
// the threads hash the blocks before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/progress.h"
#include "cmd/vexlin-transfer/read_ahead.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

// How the work is done: `threads` hashing threads (at least 1), and who reads.
struct ChecksumWork {
  int threads = 4;
  bool concurrentReads = false;  // the source may be read from several threads at once
  // Counts every block's bytes as it goes into the checksum (data read, or zeros not
  // read) and draws its line; may be null.
  ProgressMeter* meter = nullptr;
};

// The checksum, in lower-case hex, of an image of `size` bytes whose allocation is
// `extents` (in order, covering [0, size): what LocalImage::Extents gives), its data
// read with `read`, which is called only for data. SIGINT or SIGTERM (interrupt.h)
// ends it between blocks with InterruptedError(); a failed read ends it with its error.
base::Error ComputeChecksum(const std::vector<Piece>& extents, int64_t size, int64_t blockBytes,
                            const ReadSource& read, const ChecksumWork& work, std::string* hex);

// The number of hashing threads for this machine: a few, fewer on a small one.
int ChecksumThreads();

}  // namespace vexlin::transfer
