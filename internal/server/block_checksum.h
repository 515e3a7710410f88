// The image checksum of the checksum route, "sha256-blocks" (internal/imagesum holds
// its definition), computed next to the storage. Blocks that can be hashed apart hash
// in parallel, and a block the NBD server reports as zeros is not read: its digest is
// that of a zero block of its length.
//
// BlockChecksum reads the image through the session, its reads pipelined, and hands
// every piece read to the hash pool; the results are put together in block order.
// No lock is held while hashing, and it gives up as soon as `gone` says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/session.h"
#include "internal/server/hash_pool.h"

namespace vexlin::server {

// The buffers one checksum holds: `count` of `bytes`, `reading` of them carrying reads
// at a time while the rest wait for or are in hashing.
struct ChecksumBuffers {
  int64_t bytes = 0;
  size_t count = 0;
  size_t reading = 0;
};
// For an image of `size` bytes: no more than it needs.
ChecksumBuffers ChecksumBuffersFor(int64_t blockBytes, int64_t size);

struct ChecksumOutcome {
  enum class Kind { kDone, kNbdFailed, kClientGone, kHashFailed };
  Kind kind = Kind::kDone;
  base::Error err;          // unless kDone
  std::string hex;          // kDone: 64 lower-case hex digits
  int64_t zeroBlocks = 0;   // blocks hashed without a read
  int64_t bytesHashed = 0;  // bytes read and hashed
};

class BlockChecksum {
 public:
  // `moved` is told of every piece that came from the server; `gone` is asked between
  // pieces (and while a piece waits for a buffer) whether anyone still wants the answer.
  BlockChecksum(nbd::Session& session, int64_t size, int64_t blockBytes, HashPool& pool,
                std::function<bool()> gone, std::function<void()> moved)
      : session_(session),
        size_(size),
        blockBytes_(blockBytes),
        pool_(pool),
        gone_(std::move(gone)),
        moved_(std::move(moved)) {}

  // Computes the checksum with `buffers` (ChecksumBuffersFor's layout, allocated by the
  // caller). Returns once nothing of it runs on the pool any more.
  ChecksumOutcome Run(std::vector<nbd::DataBuffer> buffers, const ChecksumBuffers& layout);

 private:
  nbd::Session& session_;
  const int64_t size_;
  const int64_t blockBytes_;
  HashPool& pool_;
  std::function<bool()> gone_;
  std::function<void()> moved_;
};

}  // namespace vexlin::server
