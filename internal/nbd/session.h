// Session: the NBD connections of one transfer as the transfer service sees it. It
// holds one client (one libnbd connection with its background read loop), or several
// where the server promises that a flush on one covers the writes of all (multi-conn),
// behind a writer-preferring reader-writer lock: reads and writes of data share it, each
// request on the connection fewest others use, while Flush, ZeroRange, Close and Abort
// take it exclusively. Any failed operation drops every connection; a Session that is
// not alive never becomes alive again.
//
// A Session knows which writes the server acknowledged since they were last covered by
// a flush (each takes a number from the transfer's sequence, LostWrites::Sequence).
// Those it makes durable before it lets its connections go: a close flushes first
// (FlushAndClose), and connections dropped after a failure are flushed first when they
// can still take a flush, within the close's bound. Whatever could not be flushed is
// recorded in the transfer's LostWrites, which counts each connection from the dial
// until it is released, so that a close, and a flush (TransferLoss), can wait for one
// being dropped. A write that failed was never acknowledged: it loses nothing. A failed
// flush is final: it is recorded as such, and its connections get no second flush.
// Every flush awaits the writes still in flight first, since a flush covers only writes
// the server answered. A server that offers no flush is taken to make writes durable as
// it answers them: nothing is sent for a flush.
//
// The lock is held only while the NBD server is at work, never while an HTTP client
// takes the bytes, nor while it is still sending them (WriteStream). Closing and
// aborting never wait for a server that has stopped answering: they interrupt the
// operations in progress, which then fail with ErrSessionClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/nbd/block_status.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/lost_writes.h"

namespace vexlin::nbd {

// The one shared error of every operation that finds its connection gone; its text is
// "nbd session is closed". Compare with Error::Is.
const base::Error& ErrSessionClosed();

// Size of one upload write.
inline constexpr size_t kWriteChunkBytes = 1 << 20;
// The largest read asked of the server at once. libnbd refuses reads over 64 MiB, and
// servers may advertise less (32 MiB is common); a longer range is read in pieces.
inline constexpr int64_t kMaxReadRequestBytes = int64_t{32} << 20;
// How a download streams: reads of this size, up to this many in flight per request, so
// that the first bytes go to the client while the rest are still being read.
inline constexpr int64_t kReadPieceBytes = int64_t{2} << 20;
inline constexpr size_t kReadPiecesInFlight = 4;

// The buffers a streamed read of `length` bytes takes with at most `most` reads in
// flight: `count` of `bytes` each (none for an empty range).
struct ReadPieces {
  int64_t bytes = 0;
  int64_t count = 0;
};
inline ReadPieces ReadPiecesFor(int64_t length, size_t most = kReadPiecesInFlight) {
  if (length <= 0) return {};
  const int64_t bytes = length < kReadPieceBytes ? length : kReadPieceBytes;
  const int64_t wanted = (length + bytes - 1) / bytes;
  const auto limit = static_cast<int64_t>(most < 1 ? 1 : most);
  return {bytes, wanted < limit ? wanted : limit};
}

// Where a read's bytes go: one Write per successful read, taking all the bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error Write(const char* data, size_t n) = 0;
};

// One read from a ByteSource.
struct SourceRead {
  size_t n = 0;      // bytes placed
  bool eof = false;  // the source has ended (may come with n > 0)
  base::Error err;   // the source failed
};

// Bytes a source holds in memory, with what keeps them there: an asynchronous write
// shares `owner`, so the bytes outlive every use libnbd may still make of them.
struct HeldBytes {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// Where a write's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual SourceRead Read(char* buf, size_t n) = 0;
  // All the bytes the source has left, in order, when it already holds them in memory
  // and cannot fail; a write then sends its chunks straight from there, several at a
  // time, instead of copying each one into a buffer of its own. Consumes them. Pieces
  // whose sizes are multiples of writeChunkBytes (but the last) give the same writes as
  // the copying path. Sources that read from elsewhere keep this.
  virtual std::optional<std::vector<HeldBytes>> TakeHeld() { return std::nullopt; }
};

class Client;
class PieceTaker;

// The longest Close() takes, whatever the transfer's requests are doing.
inline constexpr std::chrono::seconds kCloseTimeout{4};
// The longest a dial of a transfer's second (third, ...) connection may take: a server
// that does not take it soon (one serving a single client keeps it waiting) leaves the
// transfer with the connections it has.
inline constexpr std::chrono::seconds kExtraDialTimeout{1};

class Session {
 public:
  // Dials `uri`; on failure returns the dial's error unchanged and leaves *out empty.
  // When the server offers multi-conn, dials up to `connections` in all (those it takes
  // within kExtraDialTimeout each); `options` go to every dial. When `cancel` (may be
  // null) becomes true the dial gives up with ErrSessionClosed. Writes the Session
  // cannot flush before its connections go are recorded in `lost` (may be null: the
  // Session's own).
  static base::Error NewSession(const std::string& uri, std::shared_ptr<Session>* out,
                                const std::atomic<bool>* cancel = nullptr,
                                std::shared_ptr<LostWrites> lost = nullptr,
                                const DialOptions& options = {}, int connections = 1);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True while the connection is held. Never waits.
  bool Alive();
  // Reads `length` bytes at `offset` into *buf, which the caller allocated with room
  // for them (DataBuffer::Allocate). A failure drops the connection.
  base::Error ReadRange(int64_t offset, int64_t length, DataBuffer* buf);
  // Reads `length` bytes at `offset` and hands them to `dest` in order, piece by piece,
  // each in one write made after the lock is released. Every buffer of `pieces` carries
  // one read at a time, so up to pieces.size() reads are in flight while earlier pieces
  // go to `dest`; a piece is as large as the smallest buffer, at most
  // maxReadRequestBytes. A failure of `dest` is returned as it is and leaves the
  // connection up; a failed read drops it. On return the buffers of reads still in flight
  // are gone from `pieces`.
  base::Error ReadRangeTo(int64_t offset, int64_t length, std::vector<DataBuffer>& pieces,
                          ByteSink& dest);
  // The same with readPiecesInFlight buffers of its own of up to readPieceBytes; buffers
  // that cannot be allocated are an error that leaves the connection up.
  base::Error ReadRangeTo(int64_t offset, int64_t length, ByteSink& dest);
  // Writes the whole source at `offset` in 1 MiB writes; returns the bytes written.
  // Holds the shared lock throughout: for a source that may wait on someone else, write
  // through a WriteStream (write_stream.h) instead.
  std::pair<int64_t, base::Error> WriteFrom(int64_t offset, ByteSource& src);
  // Awaits the writes in flight, then flushes.
  base::Error Flush();
  // Zeroes the range with nbd_zero, in requests of at most maxZeroRequestBytes; a piece
  // the server will not zero gets written zeros instead. Then flushes.
  base::Error ZeroRange(int64_t offset, int64_t length);
  // Orderly disconnect; returns the shutdown's error. Harmless when not alive. Done by
  // `deadline` (closeTimeout from now without one): requests that keep the connection
  // busy for kCloseLockGrace are interrupted, and the connection dropped.
  base::Error Close();
  base::Error Close(std::chrono::steady_clock::time_point deadline);
  // The commit of a close: awaits the writes in flight, flushes when anything was
  // written since the last flush, then Close, all done by `deadline`. Returns the
  // flush's error: the server's own, or the one of a flush that could not run or finish
  // in time. Nothing unflushed: no flush is sent and the result is success, also on a
  // connection gone already (what a dropped connection left unflushed is in the
  // transfer's LostWrites). The connection is closed on every path.
  base::Error FlushAndClose(std::chrono::steady_clock::time_point deadline);
  // Drops the connection without a disconnect, after a failure; writes not yet flushed
  // get one flush first, bounded by kCloseTimeout. Always returns success.
  base::Error Abort();
  // True while something the server acknowledged writing or zeroing has not been
  // flushed. Never waits.
  bool Unflushed() const;
  // The connections held: 0 once dropped or closed.
  size_t Connections();
  // Gives back the connections beyond the first that no request is using, each after
  // a flush of what it carries unflushed (one whose flush fails stays), so that a
  // server serving a limited number of clients has room for another transfer's. Gives
  // up at once when requests keep the Session busy.
  void ShedIdleExtras();
  // The export's size as the server announced it when the Session was dialled; -1 if
  // unknown. Never waits.
  int64_t ExportSize() const;
  // What the transfer's LostWrites holds now: writes of this or an earlier connection of
  // the transfer that may not be on stable storage.
  base::Error RecordedLoss() const;
  // The same once the transfer's other connections (those being dropped, which flush
  // first) are released, waiting for them at most until `deadline`: what a flush
  // answers for. One still open then is itself the answer.
  base::Error TransferLoss(std::chrono::steady_clock::time_point deadline);
  // The allocation of [offset, offset + length), in order from `offset` (block_status.h):
  // at least one run and at most kBlockStatusRunsAtOnce, which may end before the range
  // does. A failure drops the connection. (session_block_status.cc)
  base::Error BlockStatus(int64_t offset, int64_t length, std::vector<AllocationRun>* runs);
  // The dirty bitmap of `context` merged with the allocation over the same range, in the
  // same bounds (block_status.h). ErrNotExported, wrapped, when the server does not
  // export `context`: the connection stays. Any other failure drops it.
  base::Error DirtyStatus(int64_t offset, int64_t length, const std::string& context,
                          std::vector<DirtyRun>* runs);
  // ReadRangeTo in reads of `pieceBytes` (at most kMaxReadRequestBytes; every buffer has
  // room for one), but each piece's buffer goes to `take` (piece_taker.h), which may
  // keep it and give another in its place. An error of `take` is returned as it is and
  // leaves the connection up; a failed read drops it.
  base::Error ReadRangeHandOver(int64_t offset, int64_t length, int64_t pieceBytes,
                                std::vector<DataBuffer>& pieces, PieceTaker& take);

 private:
  Session(std::vector<std::unique_ptr<Client>> clients, std::shared_ptr<LostWrites> lost);
  base::Error CloseBefore(std::chrono::steady_clock::time_point deadline, bool flushFirst);
  // Marks the Session dead and makes the client's operations in progress fail now;
  // `closing`: they fail with ErrSessionClosed.
  void InterruptUnlocked(bool closing);
  // Tests look at the lock's queue to order their steps.
  friend class SessionTestPeer;
  // Takes the shared lock piece by piece, as ReadRangeTo does.
  friend class WriteStream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Alive for a possibly missing Session: false for null.
inline bool Alive(const std::shared_ptr<Session>& s) { return s && s->Alive(); }

}  // namespace vexlin::nbd
