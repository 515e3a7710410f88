/*
 * Admit lists a write's range and blocks on the earlier ones; the Turn it returns takes the range
 * out again when destroyed and wakes every waiter to look anew.
 */
#include "internal/server/write_order.h"

#include <limits>

namespace vexlin::server {

WriteOrder::Turn WriteOrder::Admit(int64_t offset, int64_t length) {
  const int64_t span = length > 0 ? length : 1;
  // Clamped, since a signed sum past the maximum would be undefined.
  const int64_t end = offset > std::numeric_limits<int64_t>::max() - span
                          ? std::numeric_limits<int64_t>::max()
                          : offset + span;
  base::UniqueLock lock(mu_);
  auto range = running_.insert(running_.end(), Range{nextPlace_++, offset, end});
  changed_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !BlockedLocked(*range); });
  return Turn(*this, range);
}

bool WriteOrder::BlockedLocked(const Range& mine) {
  for (const Range& r : running_) {
    if (r.place >= mine.place) return false;  // the list is in the order of places
    // Half-open: [0, 4096) and [4096, 8192) touch but do not wait.
    if (r.begin < mine.end && mine.begin < r.end) return true;
  }
  return false;
}

WriteOrder::Turn::~Turn() {
  if (order_ == nullptr) return;
  {
    base::MutexLock lock(order_->mu_);
    order_->running_.erase(range_);
  }
  order_->changed_.notify_all();
}

}  // namespace vexlin::server
