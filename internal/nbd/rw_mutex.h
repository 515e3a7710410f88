// RWMutex: a reader-writer lock that prefers writers. Once a writer waits, new readers
// wait behind it, and the writer runs as soon as the readers ahead of it have left. A
// Session relies on this so that a flush or close is not starved by a steady stream of
// downloads (std::shared_mutex makes no such promise). Annotated for clang's
// thread-safety analysis; hold it with ReaderLock and WriterLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/thread_annotations.h"

namespace vexlin::nbd {

class CAPABILITY("mutex") RWMutex {
 public:
  void lock() ACQUIRE();
  // lock(), giving up at `deadline`: false when the lock could not be had by then.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

  // Counts of threads waiting right now, for tests that need to know a lock request
  // is queued before they go on.
  int WaitingWriters();
  int WaitingReaders();

 private:
  std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;  // readers holding the lock
  bool writer_ = false;
  int waitingWriters_ = 0;
  int waitingReaders_ = 0;
};

// Holds an RWMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWMutex& mu_;
};

// Holds an RWMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWMutex& mu_;
};

}  // namespace vexlin::nbd
