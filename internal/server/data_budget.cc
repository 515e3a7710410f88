/*
 * Counts bytes under one mutex: Take waits on freed_ until its amount fits, and Give wakes the
 * waiters.
 */
#include "internal/server/data_budget.h"

namespace vexlin::server {

bool DataBudget::Take(int64_t n, std::chrono::milliseconds wait) {
  if (n <= 0) return true;
  base::UniqueLock lock(mu_);
  if (!freed_.wait_for(lock.Native(), wait,
                       [&]() REQUIRES(mu_) { return used_ + n <= capacity_; })) {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  used_ += n;
  return true;
}

void DataBudget::Give(int64_t n) {
  if (n <= 0) return;
  base::MutexLock lock(mu_);
  used_ -= n;
  // Waiters want different amounts, so all of them must recheck.
  freed_.notify_all();
}

int64_t DataBudget::InUse() {
  base::MutexLock lock(mu_);
  return used_;
}

bool BudgetShare::GrowTo(int64_t total) {
  // With a capacity of 100 and 30 held, a total of 150 takes 70 more.
  const int64_t target = total < budget_.Capacity() ? total : budget_.Capacity();
  if (target <= held_) return true;
  if (!budget_.Take(target - held_, kDataBudgetWait)) return false;
  held_ = target;
  return true;
}

}  // namespace vexlin::server
