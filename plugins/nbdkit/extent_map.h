// What an NBD client is told of where an image holds data: the agent's extents laid
// over the whole image once, then looked up for each block-status request.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/client/extents.h"

namespace vexlin::nbdkit {

class ExtentMap {
 public:
  ExtentMap() = default;
  // [0, size) from the agent's `listed` extents (client::CoverImage): its zero runs
  // read as zeros, every other byte is data. With `zerosCount` false the zero runs are
  // passed over and the whole image is data: a list that may not describe the image as
  // it now is costs reads then, never bytes.
  ExtentMap(const std::vector<client::Extent>& listed, int64_t size, bool zerosCount);

  // The runs that cover [offset, offset + length), in order and contiguous, the first
  // holding `offset`; only that first one when `one`. Empty past the image's end.
  std::vector<client::Extent> Covering(int64_t offset, int64_t length, bool one) const;

 private:
  std::vector<client::Extent> pieces_;  // ordered, contiguous, over [0, size)
};

}  // namespace vexlin::nbdkit
