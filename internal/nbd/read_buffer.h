// ReadBuffer: the destination of one asynchronous read (and the holder of an upload
// body, which wants the same cheap reuse). The read loop allocates it at
// submission, libnbd writes into it, and the caller that asked for the read receives it
// and writes it to its sink; the same memory travels the whole way, nothing is copied.
//
// Large buffers come from a small process-wide pool of anonymous mappings, so a stream
// of 8 MiB downloads does not pay for mapping, faulting in and zeroing fresh pages on
// every read. A fresh buffer is zero-filled; a reused one holds an earlier read's bytes,
// which is safe because libnbd itself zero-fills every read buffer before it checks or
// sends the command (its default "pread initialize" behaviour, which the agent never
// turns off), so what a read hands on is only ever server data or zeros.
#pragma once

#include <cstddef>
#include <utility>

namespace vexlin::nbd {

class ReadBuffer {
 public:
  // A buffer of at least `length` bytes (length > 0), or an empty one when the memory
  // cannot be had.
  static ReadBuffer Allocate(size_t length);
  // For tests: the next `n` allocations fail as if the memory could not be had.
  static void FailNextAllocations(int n);

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  // Gives the memory back (to the pool, or to the system).
  ~ReadBuffer() { release(); }

  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_; }
  // At least the length asked for.
  size_t capacity() const { return capacity_; }

 private:
  ReadBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void release();

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vexlin::nbd
