#include "internal/nbd/data_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vexlin::nbd {

namespace {

// Reads below this size use the C allocator: they are cheap to allocate and zero.
constexpr size_t kSmallRead = 128 * 1024;
// The pool keeps at most this many bytes in idle buffers, process-wide, and never a
// buffer above kMaxPooled. With 8 MiB reads that is sixteen buffers, enough for sixteen
// concurrent downloads to run without a fresh mapping: faulting in 8 MiB of new pages
// per read costs more than a third of the read loop's time on a virtual machine.
constexpr size_t kMaxIdleBytes = 128 * 1024 * 1024;
constexpr size_t kMaxPooled = 16 * 1024 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;

struct Idle {
  char* data;
  size_t capacity;
};

class BufferPool {
 public:
  // Best fit among the idle buffers, or a new mapping. Null when mapping fails.
  std::pair<char*, size_t> Take(size_t length) {
    {
      std::lock_guard lock(mu_);
      size_t best = idle_.size();
      for (size_t i = 0; i < idle_.size(); i++) {
        if (idle_[i].capacity >= length &&
            (best == idle_.size() || idle_[i].capacity < idle_[best].capacity)) {
          best = i;
        }
      }
      if (best != idle_.size()) {
        Idle found = idle_[best];
        idle_[best] = idle_.back();
        idle_.pop_back();
        idleBytes_ -= found.capacity;
        return {found.data, found.capacity};
      }
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (length > SIZE_MAX - page) return {nullptr, 0};
    size_t capacity = (length + page - 1) / page * page;
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {nullptr, 0};
    // Huge pages where the system grants them on request: an 8 MiB buffer then faults
    // in as four pages instead of 2048, and copies through it miss the TLB less.
    if (capacity >= kHugePage) madvise(p, capacity, MADV_HUGEPAGE);
    return {static_cast<char*>(p), capacity};
  }

  void Give(char* data, size_t capacity) {
    if (capacity <= kMaxPooled) {
      std::lock_guard lock(mu_);
      if (idleBytes_ + capacity <= kMaxIdleBytes) {
        idle_.push_back({data, capacity});
        idleBytes_ += capacity;
        return;
      }
    }
    munmap(data, capacity);
  }

 private:
  std::mutex mu_;
  std::vector<Idle> idle_;
  size_t idleBytes_ = 0;
};

// Never destroyed, so buffers released during process exit still find it.
BufferPool& Pool() {
  static BufferPool* p = new BufferPool;
  return *p;
}

// Allocations still to fail, for tests; one relaxed load per allocation otherwise.
std::atomic<int> failuresToInject{0};

}  // namespace

void DataBuffer::FailNextAllocations(int n) { failuresToInject.store(n); }

DataBuffer DataBuffer::Allocate(size_t length) {
  if (failuresToInject.load(std::memory_order_relaxed) > 0 && failuresToInject.fetch_sub(1) > 0) {
    return DataBuffer();
  }
  if (length < kSmallRead) {
    return DataBuffer(static_cast<char*>(std::calloc(length, 1)), length);
  }
  auto [data, capacity] = Pool().Take(length);
  return DataBuffer(data, capacity);
}

void DataBuffer::Release() {
  if (data_ == nullptr) return;
  if (capacity_ < kSmallRead) {
    std::free(data_);
  } else {
    Pool().Give(data_, capacity_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace vexlin::nbd
