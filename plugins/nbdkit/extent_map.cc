/*
 * Lays out the image's pieces once, then answers each lookup by binary search and a walk forward.
 */
#include "plugins/nbdkit/extent_map.h"

#include <algorithm>

namespace vexlin::nbdkit {

ExtentMap::ExtentMap(const std::vector<client::Extent>& listed, int64_t size, bool zerosCount) {
  if (size <= 0) return;
  if (!zerosCount) {
    pieces_.push_back(client::Extent{0, size, false});
    return;
  }
  pieces_ = client::CoverImage(listed, size);
}

std::vector<client::Extent> ExtentMap::Covering(int64_t offset, int64_t length, bool one) const {
  std::vector<client::Extent> runs;
  // The first piece that ends after `offset`.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](int64_t at, const client::Extent& p) { return at < p.End(); });
  // A length of 0 still asks about one byte, so the piece holding `offset` is found.
  const int64_t end = offset + std::max<int64_t>(length, 1);
  for (; it != pieces_.end() && it->offset < end; ++it) {
    // Pieces go out whole, not clipped to the range asked for.
    runs.push_back(*it);
    if (one) break;
  }
  return runs;
}

}  // namespace vexlin::nbdkit
