/*
 * Reader threads claim pieces in order under one mutex, read them with it released, and file each
 * result under its piece index, from where Take hands them out strictly in order. A buffer travels
 * with its piece to the consumer and comes back through Release, so a slow consumer holds the
 * readers back. Readers sleep on the condition variable, while the consumer learns of results
 * through the ready callback.
 */
#include "cmd/vexlin-transfer/read_ahead.h"

#include <algorithm>

namespace vexlin::transfer {

ReadAhead::ReadAhead(const std::vector<Piece>& pieces, int64_t buffers, ReadSource read,
                     std::function<void()> ready, SourceReading reading)
    : read_(std::move(read)), ready_(std::move(ready)), detect_(reading.detectZeroes) {
  for (const Piece& p : pieces) {
    if (p.zero) continue;
    pieces_.push_back(p);
    bufferSize_ = std::max(bufferSize_, static_cast<size_t>(p.length));
  }
  // There are never more buffers than data pieces: 3 pieces with `buffers` 8 give a limit of 3.
  // Without data pieces the limit is 0, and the one thread still started returns at once.
  bufferLimit_ = std::min(static_cast<size_t>(std::max<int64_t>(buffers, 1)), pieces_.size());
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(reading.threads, 1)), 1,
                                            std::max<size_t>(bufferLimit_, 1));
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

ReadAhead::~ReadAhead() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ReadAhead::Loop() {
  for (;;) {
    size_t index = 0;
    int buffer = -1;
    char* into = nullptr;
    {
      base::UniqueLock lock(mu_);
      // A buffer is made while fewer than the limit exist; past it, one that came back
      // is reused. Pages of a buffer are touched once, by its first read. A failure
      // ends the reading: nothing after it is sent.
      changed_.wait(lock.Native(), [&]() REQUIRES(mu_) {
        return stop_ || !failed_.empty() || nextRead_ == pieces_.size() || !free_.empty() ||
               buffers_.size() < bufferLimit_;
      });
      if (stop_ || !failed_.empty() || nextRead_ == pieces_.size()) return;
      index = nextRead_++;
      if (!free_.empty()) {
        buffer = free_.back();
        free_.pop_back();
      } else {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize_));
        buffer = static_cast<int>(buffers_.size()) - 1;
      }
      // The pointer is fetched under the lock because another reader's push_back may move the
      // vector's elements; the allocation it points to does not move.
      into = buffers_[static_cast<size_t>(buffer)].get();
    }
    const Piece& piece = pieces_[index];
    base::Error err = read_(piece.offset, piece.length, into);
    Filled filled{piece, into, buffer, {}};
    if (!err && detect_) filled.runs = DetectZeros(into, piece);
    {
      base::MutexLock lock(mu_);
      if (err) {
        // The consumer never sees a failed piece, so its buffer goes back here and not through
        // Release.
        failed_.emplace(index, err);
        free_.push_back(buffer);
      } else {
        filled_.emplace(index, std::move(filled));
      }
    }
    changed_.notify_all();
    ready_();
  }
}

base::Error ReadAhead::Take(Filled* filled, bool* taken) {
  base::MutexLock lock(mu_);
  *taken = false;
  if (auto it = filled_.find(nextTake_); it != filled_.end()) {
    *filled = std::move(it->second);
    filled_.erase(it);
    ++nextTake_;
    *taken = true;
    return {};
  }
  // A failure counts once every piece before it has been handed out.
  if (auto it = failed_.find(nextTake_); it != failed_.end()) return it->second;
  return {};
}

void ReadAhead::Release(int buffer) {
  {
    base::MutexLock lock(mu_);
    free_.push_back(buffer);
  }
  changed_.notify_all();
}

}  // namespace vexlin::transfer
