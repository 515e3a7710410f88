// DataBudget: the process-wide bound on the request and response data the agent holds
// at once: download read buffers and upload bodies. Whatever clients do (thousands of
// ranges asked for and never read, uploads that stall half-way), the memory in those
// buffers stays under it. A request that cannot get its share waits a short time, then
// is answered 503 with Retry-After, instead of the process running out of memory.
//
// It counts bytes; it allocates nothing. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/base/mutex.h"

namespace vexlin::server {

// The default budget: far above what sixteen concurrent 8 MiB downloads and four
// concurrent 8 MiB uploads (the benchmark's heaviest passes, 160 MiB together) hold,
// and small enough for any virtualisation host.
inline constexpr int64_t kDefaultDataBudgetBytes = int64_t{512} << 20;
// How long a request waits for its share before it is turned away.
inline constexpr std::chrono::milliseconds kDataBudgetWait{1000};
// The answer of a request turned away: 503, this Retry-After (seconds) and this text.
inline constexpr int kDataBudgetRetryAfterSeconds = 1;
inline constexpr const char* kBusyText = "too much data in flight; retry later";

class DataBudget {
 public:
  explicit DataBudget(int64_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  DataBudget(const DataBudget&) = delete;
  DataBudget& operator=(const DataBudget&) = delete;

  // Takes `n` bytes (at most Capacity()), waiting up to `wait` for them; false when
  // they did not come in time.
  bool Take(int64_t n, std::chrono::milliseconds wait);
  void Give(int64_t n);
  int64_t Capacity() const { return capacity_; }
  int64_t InUse();
  // Takes that came to nothing: each turned a request away.
  int64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  const int64_t capacity_;
  base::Mutex mu_;
  std::condition_variable freed_;
  int64_t used_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> refusals_{0};
};

// A share of a DataBudget, given back when it goes. Grows in steps as a body arrives.
class BudgetShare {
 public:
  explicit BudgetShare(DataBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.Give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Brings the share to at least `total` bytes; false (and unchanged) when the budget
  // could not give the difference within kDataBudgetWait. A share larger than the
  // whole budget counts as the whole budget: it is granted once nothing else is held.
  bool GrowTo(int64_t total);

 private:
  DataBudget& budget_;
  int64_t held_ = 0;
};

}  // namespace vexlin::server
