/*
 * Worker threads share one queue under mu_: Submit appends and wakes one, Run takes from the front
 * until the destructor stops it.
 */
#include "internal/server/hash_pool.h"

#include <algorithm>

namespace vexlin::server {

HashPool::HashPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&HashPool::Run, this);
}

HashPool::~HashPool() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HashPool::Submit(std::function<void()> task) {
  {
    base::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  queued_.notify_one();
}

void HashPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      base::UniqueLock lock(mu_);
      queued_.wait(lock.Native(), [this]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      // Empty here means stopping_ is set, so tasks still queued at shutdown run before the
      // threads exit.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with mu_ released, so other threads can queue and take tasks meanwhile.
    task();
  }
}

// hardware_concurrency() may return 0, which the clamp makes one thread; 64 gives 16.
HashPool& SharedHashPool() {
  // Joined at the process's exit, when no request runs any more.
  static HashPool pool(
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kHashThreadsMost));
  return pool;
}

}  // namespace vexlin::server
