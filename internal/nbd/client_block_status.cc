// The allocation of a range, asked of the server with one nbd_block_status.
#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {
namespace {

struct StatusWalk {
  std::vector<AllocationRun>* runs;
  int64_t at;     // where the next run starts
  int64_t limit;  // the end of the range asked about
  size_t most;
};

// libnbd's extent callback: pairs of (length, flags) from `offset` on, per context.
int TakeStatus(void* user, const char* context, uint64_t /*offset*/, uint32_t* entries,
               size_t count, int* /*error*/) {
  auto* walk = static_cast<StatusWalk*>(user);
  if (std::strcmp(context, kAllocationContext) != 0) return 0;
  for (size_t i = 0; i + 1 < count && walk->at < walk->limit && walk->runs->size() < walk->most;
       i += 2) {
    // The last extent may run past the range; a length of 0 would say nothing.
    const int64_t length = std::min<int64_t>(entries[i], walk->limit - walk->at);
    if (length <= 0) break;
    walk->runs->push_back(
        AllocationRun{walk->at, length, (entries[i + 1] & LIBNBD_STATE_ZERO) != 0});
    walk->at += length;
  }
  return 0;
}

}  // namespace

base::Error Client::BlockStatus(int64_t offset, int64_t length, size_t most,
                                std::vector<AllocationRun>* out) {
  out->clear();
  if (length <= 0 || most == 0) return {};
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();
  if (Libnbd().can_meta_context(handle_, kAllocationContext) != 1) {
    out->push_back(AllocationRun{offset, length, false});
    return {};
  }
  StatusWalk walk{out, offset, offset + length, most};
  if (Libnbd().block_status(handle_, static_cast<uint64_t>(length), static_cast<uint64_t>(offset),
                            nbd_extent_callback{TakeStatus, &walk, nullptr}, 0) == -1) {
    return libnbdErrorf("nbd_block_status", "offset=%lld length=%lld",
                        static_cast<long long>(offset), static_cast<long long>(length));
  }
  if (out->empty()) {
    return base::Error::New(
        base::Format("nbd_block_status failed offset=%lld length=%lld: the server described no "
                     "extent",
                     static_cast<long long>(offset), static_cast<long long>(length)));
  }
  return {};
}

}  // namespace vexlin::nbd
