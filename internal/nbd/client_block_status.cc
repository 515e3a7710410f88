// The allocation of a range, and its dirty bitmap beside it, asked of the server with
// one nbd_block_status.
#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {
namespace {

// What one context of an answer gives: runs in `flag` (zero for base:allocation, dirty
// for a bitmap) from the start of the range.
struct StatusWalk {
  const char* context;  // null: not asked for
  uint32_t flag;
  std::vector<AllocationRun>* runs;
  int64_t at;     // where the next run starts
  int64_t limit;  // the end of the range asked about
  size_t most;
};

struct StatusWalks {
  StatusWalk allocation;
  StatusWalk dirty;
};

// libnbd's extent callback: pairs of (length, flags) from `offset` on, per context.
int TakeStatus(void* user, const char* context, uint64_t /*offset*/, uint32_t* entries,
               size_t count, int* /*error*/) {
  auto* walks = static_cast<StatusWalks*>(user);
  StatusWalk* walk = nullptr;
  for (StatusWalk* w : {&walks->allocation, &walks->dirty}) {
    if (w->context != nullptr && std::strcmp(context, w->context) == 0) walk = w;
  }
  if (walk == nullptr) return 0;
  for (size_t i = 0; i + 1 < count && walk->at < walk->limit && walk->runs->size() < walk->most;
       i += 2) {
    // The last extent may run past the range; a length of 0 would say nothing.
    const int64_t length = std::min<int64_t>(entries[i], walk->limit - walk->at);
    if (length <= 0) break;
    walk->runs->push_back(AllocationRun{walk->at, length, (entries[i + 1] & walk->flag) != 0});
    walk->at += length;
  }
  return 0;
}

base::Error NoExtent(int64_t offset, int64_t length, const char* context) {
  return base::Error::New(
      base::Format("nbd_block_status failed offset=%lld length=%lld: the server described no "
                   "extent of %s",
                   static_cast<long long>(offset), static_cast<long long>(length), context));
}

}  // namespace

base::Error HandleBlockStatus(nbd_handle* handle, int64_t offset, int64_t length, size_t most,
                              std::vector<AllocationRun>* out) {
  out->clear();
  if (length <= 0 || most == 0) return {};
  if (Libnbd().can_meta_context(handle, kAllocationContext) != 1) {
    out->push_back(AllocationRun{offset, length, false});
    return {};
  }
  StatusWalks walks{{kAllocationContext, LIBNBD_STATE_ZERO, out, offset, offset + length, most},
                    {nullptr, 0, nullptr, 0, 0, 0}};
  if (Libnbd().block_status(handle, static_cast<uint64_t>(length), static_cast<uint64_t>(offset),
                            nbd_extent_callback{TakeStatus, &walks, nullptr}, 0) == -1) {
    return libnbdErrorf("nbd_block_status", "offset=%lld length=%lld",
                        static_cast<long long>(offset), static_cast<long long>(length));
  }
  if (out->empty()) return NoExtent(offset, length, kAllocationContext);
  return {};
}

base::Error Client::BlockStatus(int64_t offset, int64_t length, size_t most,
                                std::vector<AllocationRun>* out) {
  out->clear();
  if (length <= 0 || most == 0) return {};
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();
  return HandleBlockStatus(handle_, offset, length, most, out);
}

base::Error Client::DirtyStatus(int64_t offset, int64_t length, const std::string& context,
                                size_t most, std::vector<DirtyRun>* out) {
  out->clear();
  if (length <= 0 || most == 0) return {};
  base::MutexLock lock(mu_);
  if (handle_ == nullptr) return ErrSessionClosed();
  if (Libnbd().can_meta_context(handle_, context.c_str()) != 1) {
    return base::Error::Wrap("NBD server does not export " + context, ErrNotExported());
  }
  const bool allocation = Libnbd().can_meta_context(handle_, kAllocationContext) == 1;
  std::vector<AllocationRun> allocated;
  std::vector<AllocationRun> dirty;
  StatusWalks walks{{allocation ? kAllocationContext : nullptr, LIBNBD_STATE_ZERO, &allocated,
                     offset, offset + length, most},
                    {context.c_str(), kDirtyFlag, &dirty, offset, offset + length, most}};
  if (Libnbd().block_status(handle_, static_cast<uint64_t>(length), static_cast<uint64_t>(offset),
                            nbd_extent_callback{TakeStatus, &walks, nullptr}, 0) == -1) {
    return libnbdErrorf("nbd_block_status", "offset=%lld length=%lld context=%s",
                        static_cast<long long>(offset), static_cast<long long>(length),
                        context.c_str());
  }
  // Without base:allocation everything is data, as BlockStatus reports it.
  if (!allocation) allocated.push_back(AllocationRun{offset, length, false});
  if (allocated.empty()) return NoExtent(offset, length, kAllocationContext);
  if (dirty.empty()) return NoExtent(offset, length, context.c_str());
  *out = MergeStatus(allocated, dirty);
  return {};
}

}  // namespace vexlin::nbd
