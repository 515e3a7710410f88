// PieceTaker: where Session::ReadRangeHandOver puts each piece it has read. Unlike a
// ByteSink, which must be done with the bytes when its write returns, a taker may keep
// the buffer the piece was read into (to hash it on another thread, say) and give the
// read another one in its place: nothing is copied.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/nbd/data_buffer.h"

namespace vexlin::nbd {

class PieceTaker {
 public:
  virtual ~PieceTaker() = default;
  // The `n` bytes at `offset` of the image are in *buf. The taker may move the buffer
  // out; it must leave in *buf a buffer with room for a piece, which the next read goes
  // into. An error ends the read as it is, the connection up.
  virtual base::Error Take(int64_t offset, int64_t n, DataBuffer* buf) = 0;
};

}  // namespace vexlin::nbd
