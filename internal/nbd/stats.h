// Figures about the NBD side summed over the process, for the metrics page: bytes moved,
// operations asked of the servers and how many failed, dials. Counting is one relaxed
// atomic addition per operation or per read piece, never a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexlin::nbd {

// What a Session asks of its server. A read is one piece of a streamed range (or one
// ReadRange); a write is one WriteFrom or WriteStream; a zero is one ZeroRange (every nbd_zero and
// fallback write of it); a flush is one Flush, or the flush of FlushAndClose.
enum class Operation { kRead, kWrite, kZero, kFlush };
inline constexpr size_t kOperationCount = 4;
// The operation's name as the metrics page shows it: "read", "write", "zero", "flush".
const char* OperationName(Operation op);

struct OperationStats {
  int64_t total = 0;
  int64_t failed = 0;
};

struct NbdStats {
  int64_t bytesRead = 0;     // by reads that succeeded
  int64_t bytesWritten = 0;  // by writes that succeeded, in whole or in part
  int64_t dials = 0;
  int64_t dialsFailed = 0;      // a cancelled dial included
  int64_t connectionsOpen = 0;  // of every Session, from the dial until released
  std::array<OperationStats, kOperationCount> operations{};  // by Operation
};

NbdStats GetNbdStats();

// The counting side, for the Session.
void CountOperation(Operation op, bool failed);
void CountBytesRead(int64_t n);
void CountBytesWritten(int64_t n);
void CountDial(bool failed);
// A Session's connection was opened (+1) or released (-1).
void CountConnections(int64_t change);

}  // namespace vexlin::nbd
