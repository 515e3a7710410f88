// RWMutex: a reader-writer lock that prefers writers. Once a writer waits, new readers
// wait behind it, and the writer runs as soon as the readers ahead of it have left. A
// Session relies on this so that a flush or close is not starved by a steady stream of
// downloads (std::shared_mutex makes no such promise). Meets the Lockable and
// SharedLockable requirements, so std::unique_lock and std::shared_lock work with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexlin::nbd {

class RWMutex {
 public:
  void lock();
  // lock(), giving up at `deadline`: false when the lock could not be had by then.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Counts of threads waiting right now, for tests that need to know a lock request
  // is queued before they go on.
  int waitingWriters();
  int waitingReaders();

 private:
  std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;  // readers holding the lock
  bool writer_ = false;
  int waitingWriters_ = 0;
  int waitingReaders_ = 0;
};

}  // namespace vexlin::nbd
