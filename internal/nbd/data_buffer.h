// DataBuffer: a buffer of image data, taken from a process-wide pool: the destination
// of a download's read, and the pieces of an upload body. The request allocates it,
// libnbd reads into it (or the body is received into it), and the same memory goes on
// to the client or the NBD server; nothing is copied on the way.
//
// Large buffers come from a small process-wide pool of anonymous mappings, so a stream
// of 8 MiB downloads does not pay for mapping, faulting in and zeroing fresh pages on
// every read. A buffer is not zeroed: a small one holds whatever the C allocator gave,
// a reused one an earlier request's bytes, which is safe because a read's buffer goes to
// a client only after the read succeeded, and libnbd reads all or nothing (a successful
// read has filled every byte; the agent turns off libnbd's zero-filling beforehand, see
// Client::dial), and an upload sends only the bytes it received: what leaves the agent
// is only ever server or client data.
#pragma once

#include <cstddef>
#include <utility>

namespace vexlin::nbd {

class DataBuffer {
 public:
  // A buffer of at least `length` bytes (length > 0), or an empty one when the memory
  // cannot be had.
  static DataBuffer Allocate(size_t length);
  // For tests: the next `n` allocations fail as if the memory could not be had.
  static void FailNextAllocations(int n);
  // Bytes the pool holds in idle buffers. Buffers that stay idle for a few seconds go
  // back to the system, down to a small floor, so that a burst leaves no memory behind.
  static size_t IdleBytes();

  DataBuffer() = default;
  DataBuffer(DataBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  DataBuffer& operator=(DataBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
  // Gives the memory back (to the pool, or to the system).
  ~DataBuffer() { Release(); }

  explicit operator bool() const { return data_ != nullptr; }
  char* Data() const { return data_; }
  // At least the length asked for.
  size_t Capacity() const { return capacity_; }

 private:
  DataBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void Release();

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vexlin::nbd
