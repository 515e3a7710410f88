// WriteOrder: the order in which one transfer's writes reach its NBD server. A write (an
// upload, a zero or a trim) whose range overlaps a write of the transfer that came
// before it and is still running waits for that one to end, so that the writes of one
// range reach the server in the order the agent received them, whichever connections
// carry them: a server completes the commands in flight in any order it likes, and the
// one it completes last is what the disk holds. Writes of disjoint ranges run side by
// side. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>

#include "internal/base/mutex.h"

namespace vexlin::server {

class WriteOrder {
  struct Range {
    uint64_t place;
    int64_t begin;
    int64_t end;
  };

 public:
  // A write's place in the order, held while it runs: those after it that overlap it
  // wait until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : order_(other.order_), range_(other.range_) {
      other.order_ = nullptr;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class WriteOrder;
    Turn(WriteOrder& order, std::list<Range>::iterator range) : order_(&order), range_(range) {}
    WriteOrder* order_;  // null once moved from
    std::list<Range>::iterator range_;
  };

  // Takes the next place for the `length` bytes at `offset` (a length of 0 or less
  // stands for one byte), and waits until no write that took its place before and
  // overlaps them is running.
  [[nodiscard]] Turn Admit(int64_t offset, int64_t length);

 private:
  // Whether a running write that came before `mine` overlaps it.
  bool BlockedLocked(const Range& mine) REQUIRES(mu_);

  base::Mutex mu_;
  std::condition_variable changed_;
  std::list<Range> running_ GUARDED_BY(mu_);  // in the order the writes came
  uint64_t nextPlace_ GUARDED_BY(mu_) = 0;
};

}  // namespace vexlin::server
