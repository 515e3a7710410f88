#include "internal/nbd/rw_mutex.h"

namespace vexlin::nbd {

void RWMutex::lock() {
  std::unique_lock lock(mu_);
  waitingWriters_++;
  writerCv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  waitingWriters_--;
  writer_ = true;
}

bool RWMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  waitingWriters_++;
  bool got = writerCv_.wait_until(lock, deadline, [this] { return !writer_ && readers_ == 0; });
  waitingWriters_--;
  if (!got) {
    // Readers queued behind this writer may go now, unless another writer waits.
    if (waitingWriters_ == 0 && !writer_) readerCv_.notify_all();
    return false;
  }
  writer_ = true;
  return true;
}

void RWMutex::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Writers first: a writer that queued while this one ran goes next, and the readers
  // that queued behind it keep waiting.
  if (waitingWriters_ > 0) {
    writerCv_.notify_one();
  } else {
    readerCv_.notify_all();
  }
}

void RWMutex::lock_shared() {
  std::unique_lock lock(mu_);
  waitingReaders_++;
  readerCv_.wait(lock, [this] { return !writer_ && waitingWriters_ == 0; });
  waitingReaders_--;
  readers_++;
}

void RWMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  readers_--;
  if (readers_ == 0 && waitingWriters_ > 0) writerCv_.notify_one();
}

int RWMutex::WaitingWriters() {
  std::lock_guard lock(mu_);
  return waitingWriters_;
}

int RWMutex::WaitingReaders() {
  std::lock_guard lock(mu_);
  return waitingReaders_;
}

}  // namespace vexlin::nbd
