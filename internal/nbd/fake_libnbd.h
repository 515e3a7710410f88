// Test support: a libnbd call table that forwards to libnbd but can make chosen calls
// fail with a chosen error number and message, hold back read completions, and record
// what the NBD layer asked of libnbd. One process-wide instance; install it with
// ScopedLibnbdCalls(FakeLibnbd::get().table()) and reset() it per test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/nbd/libnbd_calls.h"

namespace vexlin::nbd::testing {

enum class Call {
  kConnectUri,  // nbd_aio_connect_uri
  kAioPread,
  kAioCommandCompleted,
  kPoll,
  kPwrite,  // nbd_pwrite and nbd_aio_pwrite
  kZero,
  kFlush,
  kAioFlush,
  kShutdown,  // the disconnect (nbd_aio_disconnect)
  kClose,
  kCount,
};

struct WriteCall {
  uint64_t offset;
  size_t count;
  bool operator==(const WriteCall&) const = default;
};

class FakeLibnbd {
 public:
  static FakeLibnbd& Get();
  const LibnbdCalls* Table() const;

  // Forgets all scripts and records.
  void Reset();
  // Forgets the records (call counts, writes, poll times) but keeps the scripts: what a
  // dial did is then not counted against what a test does next.
  void ForgetCalls();

  // The next calls of `call` fail (return -1 without reaching libnbd), one per entry of
  // `errnos`, reporting that error number and `message` (null: no message); the calls
  // after them reach libnbd. An entry kPass lets its call through.
  static constexpr int kPass = -1;
  void FailNext(Call call, std::vector<int> errnos, const char* message = "injected failure");

  // The next read submission throws std::bad_alloc, as an allocation inside the read
  // loop would.
  void ThrowOnNextSubmit() { throwOnSubmit_.store(true); }

  // While held, every completion check answers "still in flight" without asking libnbd.
  void HoldCompletions(bool hold) { holdCompletions_.store(hold); }

  int64_t Calls(Call call) const { return calls_[static_cast<int>(call)].load(); }
  // Commands (reads, writes) submitted and not yet retired, and the most there ever were.
  int64_t InFlight() const { return inFlight_.load(); }
  int64_t MaxInFlight() const { return maxInFlight_.load(); }
  std::vector<WriteCall> Pwrites();
  std::vector<WriteCall> Zeros();
  std::vector<std::chrono::steady_clock::time_point> PollTimes();

 private:
  struct Injected {
    int errnoValue;
    const char* message;
  };
  // Pops the next scripted failure of `call`, if any.
  bool TakeFailure(Call call, Injected* out);

  friend struct FakeCalls;
  std::mutex mu_;
  std::deque<Injected> scripts_[static_cast<int>(Call::kCount)];
  std::vector<WriteCall> pwrites_;
  std::vector<WriteCall> zeros_;
  std::vector<std::chrono::steady_clock::time_point> pollTimes_;
  std::atomic<int64_t> calls_[static_cast<int>(Call::kCount)] = {};
  std::atomic<int64_t> inFlight_{0};
  std::atomic<int64_t> maxInFlight_{0};
  std::atomic<bool> holdCompletions_{false};
  std::atomic<bool> throwOnSubmit_{false};
};

}  // namespace vexlin::nbd::testing
