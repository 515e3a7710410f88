// LostWrites: what a transfer knows of writes that may never reach stable storage:
// those of a connection that was dropped before they could be flushed. The Sessions of
// one transfer share it, so that the transfer's close answers for every connection the
// transfer had, not only for the one cached when it comes. Thread-safe.
#pragma once

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace vexlin::nbd {

class LostWrites {
 public:
  // Remembers why writes were left unflushed; the first reason stands.
  void Record(const base::Error& why) {
    base::MutexLock lock(mu_);
    if (!why_) why_ = why;
  }
  // A flush whose scope is the whole export (a server with multi-conn consistency)
  // made every write that had completed before it durable, those of dropped
  // connections included.
  void Cover() {
    base::MutexLock lock(mu_);
    why_ = {};
  }
  // Why writes may be lost, or none.
  base::Error Why() {
    base::MutexLock lock(mu_);
    return why_;
  }

 private:
  base::Mutex mu_;
  base::Error why_ GUARDED_BY(mu_);
};

}  // namespace vexlin::nbd
