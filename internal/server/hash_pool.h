// HashPool: the threads that hash image blocks for the checksum route. Its tasks only
// compute (they never wait on a peer), so one pool serves every request: a slow NBD
// server or client holds up its own checksum's reads, never another's hashing. Tasks
// run first come, first served.
//
// Thread-safe. The destructor joins every thread; no task may be queued by then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace vexlin::server {

class HashPool {
 public:
  explicit HashPool(size_t threads);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Runs `task` on one of the pool's threads. The task must not throw.
  void Submit(std::function<void()> task);
  size_t Threads() const { return threads_.size(); }

 private:
  void Run();

  base::Mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The process's pool, made on first use: one thread per core, at most kHashThreadsMost.
inline constexpr size_t kHashThreadsMost = 16;
HashPool& SharedHashPool();

}  // namespace vexlin::server
