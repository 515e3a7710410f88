/*
 * Keeps one set of atomic counters for the process, which the Count functions add to and
 * GetNbdStats copies into a plain struct. Relaxed ordering keeps each sum exact but promises
 * nothing about how one counter stands to another.
 */
#include "internal/nbd/stats.h"

#include <atomic>

namespace vexlin::nbd {
namespace {

struct Counters {
  std::atomic<int64_t> bytesRead{0};
  std::atomic<int64_t> bytesWritten{0};
  std::atomic<int64_t> dials{0};
  std::atomic<int64_t> dialsFailed{0};
  std::atomic<int64_t> connectionsOpen{0};
  // Indexed by the numeric value of Operation, kRead at 0 to kFlush at 3, so a new enumerator
  // needs a larger kOperationCount.
  std::array<std::atomic<int64_t>, kOperationCount> total{};
  std::array<std::atomic<int64_t>, kOperationCount> failed{};
};

// Process-wide, like the figures it reports; never destroyed, so that a thread still
// counting at exit finds it.
Counters& TheCounters() {
  static Counters* counters = new Counters;
  return *counters;
}

void Add(std::atomic<int64_t>& counter, int64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

int64_t Get(const std::atomic<int64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

const char* OperationName(Operation op) {
  switch (op) {
    case Operation::kRead:
      return "read";
    case Operation::kWrite:
      return "write";
    case Operation::kZero:
      return "zero";
    case Operation::kFlush:
      return "flush";
  }
  return "unknown";
}

NbdStats GetNbdStats() {
  const Counters& c = TheCounters();
  NbdStats s;
  s.bytesRead = Get(c.bytesRead);
  s.bytesWritten = Get(c.bytesWritten);
  s.dials = Get(c.dials);
  s.dialsFailed = Get(c.dialsFailed);
  s.connectionsOpen = Get(c.connectionsOpen);
  for (size_t i = 0; i < kOperationCount; ++i) {
    // Not one snapshot: a failure counted between these two loads can show as total 0, failed 1.
    s.operations[i] = {Get(c.total[i]), Get(c.failed[i])};
  }
  return s;
}

void CountOperation(Operation op, bool failed) {
  Counters& c = TheCounters();
  const auto i = static_cast<size_t>(op);
  Add(c.total[i], 1);
  // A failed operation is in both counters, so successes are total minus failed.
  if (failed) Add(c.failed[i], 1);
}

void CountBytesRead(int64_t n) { Add(TheCounters().bytesRead, n); }

void CountBytesWritten(int64_t n) { Add(TheCounters().bytesWritten, n); }

void CountDial(bool failed) {
  Counters& c = TheCounters();
  Add(c.dials, 1);
  if (failed) Add(c.dialsFailed, 1);
}

// A change of -1 lowers the figure, as fetch_add takes signed values.
void CountConnections(int64_t change) { Add(TheCounters().connectionsOpen, change); }

}  // namespace vexlin::nbd
