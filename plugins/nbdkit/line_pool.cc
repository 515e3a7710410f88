/*
 * Borrow hands out an idle line or opens one, waiting while all are lent; a Lease's destructor
 * returns its line through GiveBack, which wakes one waiter.
 */
#include "plugins/nbdkit/line_pool.h"

namespace vexlin::nbdkit {

// At least one line, or Borrow would wait forever.
LinePool::LinePool(std::string url, client::AgentOptions options, int size)
    : url_(std::move(url)), options_(std::move(options)), size_(size < 1 ? 1 : size) {}

LinePool::Lease::~Lease() {
  if (pool_ != nullptr && line_) pool_->GiveBack(std::move(line_));
}

client::Failure LinePool::Borrow(Lease* lease) {
  {
    base::UniqueLock lock(mu_);
    while (idle_.empty() && made_ >= size_) idleCv_.wait(lock.Native());
    if (!idle_.empty()) {
      lease->line_ = std::move(idle_.back());
      idle_.pop_back();
      lease->pool_ = this;
      return {};
    }
    // Counted before the lock is dropped, so two borrowers cannot both take the last place.
    ++made_;
  }
  // Made outside the lock: making a handle touches no other line.
  client::Failure f = client::ImageConnection::Open(url_, options_, &lease->line_);
  if (f) {
    base::MutexLock lock(mu_);
    // Frees the place, so a waiter can open a line itself.
    --made_;
    idleCv_.notify_one();
    return f;
  }
  lease->pool_ = this;
  return {};
}

void LinePool::GiveBack(std::unique_ptr<client::ImageConnection> line) {
  base::MutexLock lock(mu_);
  idle_.push_back(std::move(line));
  idleCv_.notify_one();
}

}  // namespace vexlin::nbdkit
