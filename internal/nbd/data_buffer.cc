#include "internal/nbd/data_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlin::nbd {

namespace {

// Reads below this size use the C allocator: they are cheap to allocate. Nothing is
// zeroed (see data_buffer.h): a 64 KiB range no longer pays for clearing 64 KiB.
constexpr size_t kSmallRead = 128 * 1024;
// The pool keeps at most this many bytes in idle buffers, process-wide, and never a
// buffer above kMaxPooled. With 8 MiB reads that is sixteen buffers, enough for sixteen
// concurrent downloads to run without a fresh mapping: faulting in 8 MiB of new pages
// per read costs more than a third of the read loop's time on a virtual machine.
constexpr size_t kMaxIdleBytes = 128 * 1024 * 1024;
constexpr size_t kMaxPooled = 16 * 1024 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;
// Idle buffers beyond kIdleFloor bytes go back to the system once they have lain unused
// for kIdleLifetime, so that the memory of a burst returns soon after it, while the
// pool still spares a steady stream of transfers fresh mappings.
constexpr size_t kIdleFloor = 16 * 1024 * 1024;
constexpr auto kIdleLifetime = std::chrono::seconds(3);
constexpr auto kTrimEvery = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct Idle {
  char* data;
  size_t capacity;
  Clock::time_point since;  // when it was given back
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

  size_t IdleBytes() {
    std::lock_guard lock(mu_);
    return idleBytes_;
  }

  void Give(char* data, size_t capacity) {
    if (capacity <= kMaxPooled) {
      std::lock_guard lock(mu_);
      if (idleBytes_ + capacity <= kMaxIdleBytes) {
        idle_.push_back({data, capacity, Clock::now()});
        idleBytes_ += capacity;
        if (idleBytes_ > kIdleFloor) StartTrimmerLocked();
        return;
      }
    }
    munmap(data, capacity);
  }

 private:
  // The trimmer runs while the pool holds more than the floor, and ends when it holds
  // no more; the next Give past the floor starts it again.
  void StartTrimmerLocked() {
    if (trimming_) return;
    try {
      std::thread([this] { Trim(); }).detach();  // the pool is never destroyed
      trimming_ = true;
    } catch (const std::system_error&) {
      // Out of threads: the next Give tries again; the memory stays bounded meanwhile.
    }
  }

  void Trim() {
    std::unique_lock lock(mu_);
    while (idleBytes_ > kIdleFloor) {
      lock.unlock();
      std::this_thread::sleep_for(kTrimEvery);
      std::vector<Idle> stale;
      lock.lock();
      // Every buffer idle for its lifetime goes, as long as the pool is above the floor.
      const Clock::time_point cutoff = Clock::now() - kIdleLifetime;
      for (size_t i = 0; i < idle_.size() && idleBytes_ > kIdleFloor;) {
        if (idle_[i].since > cutoff) {
          i++;
          continue;
        }
        idleBytes_ -= idle_[i].capacity;
        stale.push_back(idle_[i]);
        idle_[i] = idle_.back();
        idle_.pop_back();
      }
      lock.unlock();
      for (const Idle& b : stale) munmap(b.data, b.capacity);
      lock.lock();
    }
    trimming_ = false;
  }

  std::mutex mu_;
  std::vector<Idle> idle_;
  size_t idleBytes_ = 0;
  bool trimming_ = false;  // a trimmer thread runs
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

size_t DataBuffer::IdleBytes() { return Pool().IdleBytes(); }

DataBuffer DataBuffer::Allocate(size_t length) {
  if (failuresToInject.load(std::memory_order_relaxed) > 0 && failuresToInject.fetch_sub(1) > 0) {
    return DataBuffer();
  }
  if (length < kSmallRead) {
    return DataBuffer(static_cast<char*>(std::malloc(length)), length);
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
