/*
 * Runs one reader thread that fills buffers, which Take hands out in order and Release returns for
 * reuse. The reader waits for a free or not yet made buffer, reads into it, queues the result and
 * calls ready_. A taken buffer counts against the limit until it is released, so a caller that
 * keeps them all stalls the reader.
 */
#include "cmd/vexlin-transfer/read_ahead.h"

#include <algorithm>

namespace vexlin::transfer {

ReadAhead::ReadAhead(const std::vector<Piece>& pieces, int64_t buffers, ReadSource read,
                     std::function<void()> ready)
    : read_(std::move(read)), ready_(std::move(ready)) {
  for (const Piece& p : pieces) {
    if (p.zero) continue;
    pieces_.push_back(p);
    bufferSize_ = std::max(bufferSize_, static_cast<size_t>(p.length));
  }
  // At least one buffer, or the reader could never start, and no more than there are data pieces.
  bufferLimit_ = std::min(static_cast<size_t>(std::max<int64_t>(buffers, 1)), pieces_.size());
  thread_ = std::thread([this] { Loop(); });
}

ReadAhead::~ReadAhead() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::Loop() {
  for (const Piece& piece : pieces_) {
    int buffer = -1;
    {
      base::UniqueLock lock(mu_);
      // A buffer is made while fewer than the limit exist; past it, one that came back
      // is reused. Pages of a buffer are touched once, by its first read.
      changed_.wait(lock.Native(), [&]() REQUIRES(mu_) {
        return stop_ || !free_.empty() || buffers_.size() < bufferLimit_;
      });
      if (stop_) return;
      if (!free_.empty()) {
        buffer = free_.back();
        free_.pop_back();
      } else {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize_));
        buffer = static_cast<int>(buffers_.size()) - 1;
      }
    }
    // Only the reader touches buffers_, so no lock is needed here; growing the vector moves the
    // owning pointers, not the bytes already handed out.
    char* into = buffers_[static_cast<size_t>(buffer)].get();
    base::Error err = read_(piece.offset, piece.length, into);
    {
      base::MutexLock lock(mu_);
      if (err) {
        error_ = err;
      } else {
        filled_.push_back(Filled{piece, into, buffer});
      }
    }
    ready_();
    if (err) return;
  }
}

base::Error ReadAhead::Take(Filled* filled, bool* taken) {
  base::MutexLock lock(mu_);
  *taken = false;
  // Pieces read before a failure go out first; the error is returned once the queue is empty, and
  // again on later calls.
  if (!filled_.empty()) {
    *filled = filled_.front();
    filled_.pop_front();
    *taken = true;
    return {};
  }
  return error_;
}

void ReadAhead::Release(int buffer) {
  {
    base::MutexLock lock(mu_);
    free_.push_back(buffer);
  }
  changed_.notify_all();
}

}  // namespace vexlin::transfer
