// LostWrites: what a transfer knows of writes that may never reach stable storage, and
// the connections that may still add to it. The Sessions of one transfer share it, so
// that the transfer's close answers for every connection the transfer had, not only for
// the ones cached when it comes: each connection is counted from its dial until it is
// released, and Settle waits for those still open (a connection being dropped flushes
// first) before it says what was lost. Thread-safe.
//
// Only writes the server acknowledged can be lost, and each of them is numbered from the
// transfer's one Sequence when its acknowledgement comes, on whichever connection. A
// record says how far the numbers it answers for go, so that a flush clears only what
// it covers: the writes acknowledged before it was sent.
//
// Two kinds of loss. Writes left unflushed on a connection that went without a flush
// failing (cut by a close, or gone before a flush could be sent) are covered by a later
// flush whose scope is the whole export. A flush that failed is final: storage that
// reported a write-back error once may have dropped the data even if a later flush
// succeeds (after a failed fsync, Linux marks the dirty pages clean). Either lasts until
// the transfer is closed.
#pragma once

#include <atomic>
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
    if (open_ > 0) --open_;
    released_.notify_all();
  }
  // Connections made and not yet released.
  int64_t Open() {
    base::MutexLock lock(mu_);
    return open_;
  }

  // Where the transfer's acknowledged writes take their numbers (Client::NumberAcks).
  std::atomic<uint64_t>& Sequence() { return sequence_; }

  // Writes acknowledged up to number `through` were left unflushed without a flush
  // failing; the first reason stands.
  void RecordUnflushed(const base::Error& why, uint64_t through) {
    base::MutexLock lock(mu_);
    if (!unflushed_) unflushed_ = why;
    if (through > unflushedThrough_) unflushedThrough_ = through;
  }
  // A flush failed with acknowledged writes unflushed: final until the transfer is
  // closed. The first one stands.
  void RecordFlushFailure(const base::Error& why) {
    base::MutexLock lock(mu_);
    if (!flushFailure_) flushFailure_ = why;
  }
  // A flush whose scope is the whole export (a server with multi-conn consistency),
  // sent once the writes numbered up to `through` had their acknowledgements, made them
  // durable, those of dropped connections included. Records of later writes stay, and
  // so does a failed flush.
  void Cover(uint64_t through) {
    base::MutexLock lock(mu_);
    if (unflushed_ && unflushedThrough_ <= through) {
      unflushed_ = {};
      unflushedThrough_ = 0;
    }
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
    return SettleBut(0, deadline);
  }
  // The same for a flush made on `mine` connections of the transfer, which stay open:
  // it waits for the others.
  base::Error SettleBut(int64_t mine, std::chrono::steady_clock::time_point deadline) {
    base::UniqueLock lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    released_.wait_until(lock.Native(), deadline, [&]() REQUIRES(mu_) { return open_ <= mine; });
    if (base::Error why = WhyLocked()) return why;
    if (open_ <= mine) return {};
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return base::Error::New(
        base::Format("a connection of the transfer was still being dropped after %lld ms: "
                     "its writes may not be on disk",
                     static_cast<long long>(waited.count())));
  }

 private:
  base::Error WhyLocked() REQUIRES(mu_) { return flushFailure_ ? flushFailure_ : unflushed_; }

  std::atomic<uint64_t> sequence_{0};
  base::Mutex mu_;
  std::condition_variable released_;
  int64_t open_ GUARDED_BY(mu_) = 0;
  base::Error flushFailure_ GUARDED_BY(mu_);
  base::Error unflushed_ GUARDED_BY(mu_);
  uint64_t unflushedThrough_ GUARDED_BY(mu_) = 0;
};

}  // namespace vexlin::nbd
