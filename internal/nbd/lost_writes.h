// LostWrites: what a transfer knows of writes that may never reach stable storage, and
// the connections that may still add to it. The Sessions of one transfer share it, so
// that the transfer's close answers for every connection the transfer had, not only for
// the one cached when it comes: each connection is counted from its dial until it is
// released, and Settle waits for those still open (a connection being dropped flushes
// first) before it says what was lost. Thread-safe.
//
// Two kinds of loss. Writes left unflushed on a connection that went without a flush
// failing (cut by a close, or gone before a flush could be sent) are covered by a later
// flush whose scope is the whole export. A flush that failed is final: storage that
// reported a write-back error once may have dropped the data even if a later flush
// succeeds (after a failed fsync, Linux marks the dirty pages clean).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"

namespace vexlin::nbd {

class LostWrites {
 public:
  // A connection of the transfer was made; it counts until Released.
  void Opened() {
    base::MutexLock lock(mu_);
    ++open_;
  }
  // That connection is gone, and has recorded whatever it lost.
  void Released() {
    base::MutexLock lock(mu_);
    if (open_ > 0 && --open_ == 0) released_.notify_all();
  }
  // Connections made and not yet released.
  int64_t Open() {
    base::MutexLock lock(mu_);
    return open_;
  }

  // Writes were left unflushed without a flush failing; the first reason stands.
  void RecordUnflushed(const base::Error& why) {
    base::MutexLock lock(mu_);
    if (!unflushed_) unflushed_ = why;
  }
  // A flush failed: final until the transfer is registered anew. The first one stands.
  void RecordFlushFailure(const base::Error& why) {
    base::MutexLock lock(mu_);
    if (!flushFailure_) flushFailure_ = why;
  }
  // A flush whose scope is the whole export (a server with multi-conn consistency)
  // made every write that had completed before it durable, those of dropped
  // connections included. It does not undo a failed flush.
  void Cover() {
    base::MutexLock lock(mu_);
    unflushed_ = {};
  }
  // Why writes may be lost, or none: a failed flush before writes left unflushed.
  base::Error Why() {
    base::MutexLock lock(mu_);
    return WhyLocked();
  }
  // Why, once every connection is released, waiting for them at most until `deadline`.
  // A connection still open then (one being dropped, whose flush has not ended) may
  // still lose its writes: that is the answer.
  base::Error Settle(std::chrono::steady_clock::time_point deadline) {
    base::UniqueLock lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    released_.wait_until(lock.Native(), deadline, [this]() REQUIRES(mu_) { return open_ == 0; });
    if (base::Error why = WhyLocked()) return why;
    if (open_ == 0) return {};
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return base::Error::New(
        base::Format("a connection of the transfer was still being dropped after %lld ms: "
                     "its writes may not be on disk",
                     static_cast<long long>(waited.count())));
  }

 private:
  base::Error WhyLocked() REQUIRES(mu_) { return flushFailure_ ? flushFailure_ : unflushed_; }

  base::Mutex mu_;
  std::condition_variable released_;
  int64_t open_ GUARDED_BY(mu_) = 0;
  base::Error flushFailure_ GUARDED_BY(mu_);
  base::Error unflushed_ GUARDED_BY(mu_);
};

}  // namespace vexlin::nbd
