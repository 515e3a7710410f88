/*
 * Passes runs to one writer thread through a bounded queue, keeps their order and recycles their
 * buffers. One mutex guards the shared state, and one condition variable wakes the writer, waiting
 * producers and Drain alike. The first failure sticks: later runs are dropped and Queue and Drain
 * return it. Call Drain before destruction to learn of a late failure, because the destructor
 * reports none.
 */
#include "cmd/vexlin-transfer/write_behind.h"

namespace vexlin::transfer {

WriteBehind::WriteBehind(StoreData store, StoreZeros zero, int64_t buffers)
    : store_(std::move(store)), zero_(std::move(zero)), limit_(buffers) {
  // Started in the body, once the members that Loop uses are initialized.
  thread_ = std::thread([this] { Loop(); });
}

WriteBehind::~WriteBehind() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::Loop() {
  while (true) {
    Run run;
    bool failed = false;
    {
      base::UniqueLock lock(mu_);
      changed_.wait(lock.Native(), [&]() REQUIRES(mu_) { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopped with nothing left
      run = std::move(queued_.front());
      queued_.pop_front();
      // Set under the same lock as the pop, so Drain can't see an empty queue and an idle writer
      // while a run is still in hand.
      writing_ = true;
      failed = static_cast<bool>(error_);
    }
    // After a failure the rest is dropped: the download ends with it.
    base::Error err;
    if (!failed) {
      err = run.zeros > 0 ? zero_(run.offset, run.zeros)
                          : store_(run.offset, run.data.data(), run.data.size());
    }
    {
      base::MutexLock lock(mu_);
      if (err && !error_) error_ = err;
      // clear() keeps the vector's storage, which is what makes the buffer worth reusing.
      run.data.clear();
      free_.push_back(std::move(run.data));
      writing_ = false;
    }
    changed_.notify_all();
  }
}

base::Error WriteBehind::Put(int64_t offset, std::vector<char>* run) {
  base::Error err = Queue(Run{offset, std::move(*run), 0}, run);
  return err;
}

base::Error WriteBehind::PutZeros(int64_t offset, int64_t length) {
  // A run with zeros == 0 would be taken for data and go to store_.
  if (length <= 0) return {};
  return Queue(Run{offset, {}, length}, nullptr);
}

base::Error WriteBehind::Queue(Run run, std::vector<char>* handed) {
  {
    base::UniqueLock lock(mu_);
    changed_.wait(lock.Native(), [&]() REQUIRES(mu_) {
      // The run being written counts too: with limit_ 2, one queued and one in writing make 1 + 1,
      // so the caller waits.
      return error_ || static_cast<int64_t>(queued_.size()) + (writing_ ? 1 : 0) < limit_;
    });
    if (error_) return error_;
    queued_.push_back(std::move(run));
    if (handed != nullptr) {
      handed->clear();
      if (!free_.empty()) {
        handed->swap(free_.back());
        free_.pop_back();
      }
    }
  }
  changed_.notify_all();
  return {};
}

base::Error WriteBehind::Drain() {
  base::UniqueLock lock(mu_);
  changed_.wait(lock.Native(), [&]() REQUIRES(mu_) { return queued_.empty() && !writing_; });
  return error_;
}

}  // namespace vexlin::transfer
