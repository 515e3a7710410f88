// Client: one libnbd connection to one NBD server, opened by dial.
//
// Reads and writes of bytes held in memory (an upload's body, whole or piece by piece as
// it arrives) are asynchronous libnbd commands. Callers hand them to a bounded queue
// (readCh); one thread at a time, the driver, takes them from it, submits them, keeps up
// to readPipelineDepth in flight, polls the connection and hands each finished command
// back to the caller that asked for it. Many downloads of one transfer thus share and
// pipeline one connection.
//
// A caller that waits for its answer while no one drives becomes the driver: a read
// alone on its connection then costs no hand-over between threads, where the sleep and
// the wake-up on each side cost more than the read of a small range itself. The
// Client's own thread (readLoop) drives what is left when no caller does: writes of a
// body still arriving, pieces of a download read ahead while its client takes the last
// one; once it drives it goes on until nothing is queued or in flight. A caller whose
// own answer has come hands the driver's part on to a caller still waiting, or to
// readLoop when commands are left.
//
// A write from a source that reads from elsewhere, zeroing and flush run on the
// caller's thread, each libnbd call under mu_.
// Every operation may be called at any time and returns ErrSessionClosed once the
// Client is closed (by close(), or by a read loop that could not go on).
//
// No wait on the server is unbounded for those who need it to end: interrupt() may be
// called from any thread at any time and makes every operation in progress fail at
// once (it shuts the socket down under libnbd), so that closing a transfer never waits
// for a server that has stopped answering.
//
// Lifetime: close() raises the done signal, which ends the read loop and releases every
// waiting caller, then closes the libnbd handle. The destructor closes the Client if
// that has not happened and joins the read-loop thread; no caller may be inside any
// operation when it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/nbd/block_status.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/libnbd_calls.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {

// Capacity of readCh, and the most requests the read loop holds (in flight + pending).
inline constexpr size_t readQueueDepth = 256;
// Most reads (and writes) in flight on one connection.
inline constexpr size_t readPipelineDepth = 64;
// Most writes one caller keeps in flight.
inline constexpr size_t kWritesInFlight = 8;
// Timeout of one nbd_poll call.
inline constexpr int readPollMillis = 10;
// Retries of nbd_poll after a failure other than EINTR.
inline constexpr int readPollRetryCount = 1;
// Pause before polling again after a failed nbd_poll.
inline constexpr std::chrono::milliseconds readPollRetryDelay{50};
// Size of the zero buffer of the zero fallback, and its largest write.
inline constexpr size_t defaultZeroChunkBytes = 1 << 20;
// The largest count of one nbd_zero: the protocol's counts are 32 bits, so a longer
// range is zeroed in requests of this size (a power of two, so an aligned range stays
// aligned piece by piece).
inline constexpr int64_t kMaxZeroRequestBytes = int64_t{1} << 30;
// The longest a dial may take to connect and finish the handshake.
inline constexpr std::chrono::seconds kDialTimeout{60};
// How often a dial, and the bounded flush and disconnect, look at the clock and at
// their cancel signal while the server is silent.
inline constexpr int kDialPollMillis = 100;
// Extra nbd_pwrite calls after a failure with EINTR.
inline constexpr int pwriteInterruptedRetryCount = 3;
// Empty reads in a row after which writeFrom gives up on a source that neither
// delivers bytes nor ends.
inline constexpr int kEmptySourceReadLimit = 1000;

class Client {
 public:
  // Opens a connection to `uri` and starts its read loop. Blocks until the connection
  // is negotiated or has failed, at most dialTimeout; on failure nothing is left open or
  // running. Only TCP and Unix-socket URIs are accepted, and a URI may not make libnbd
  // read local files. When `cancel` (may be null) becomes true the dial gives up with
  // ErrSessionClosed. `options` may ask for a dirty bitmap's context too; `timeout`
  // bounds the connect and the handshake.
  static base::Error dial(const std::string& uri, std::unique_ptr<Client>* out,
                          const std::atomic<bool>* cancel = nullptr,
                          const DialOptions& options = {},
                          std::chrono::seconds timeout = kDialTimeout);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads `length` bytes at `offset` through the read loop into *buf, which the caller
  // allocated with room for them. Any number of threads may call it at once. On failure
  // *buf may be left empty: libnbd may still be writing into it, so the read loop keeps
  // it until the handle is closed.
  base::Error ReadAt(int64_t offset, int64_t length, DataBuffer* buf);

  struct readResult {
    DataBuffer buf;
    base::Error err;
  };
  // One read (or write) handed from a caller to the read loop, which runs every
  // asynchronous command of the connection. Shared by both: a caller released by done
  // may leave while the loop still holds the request.
  struct readRequest : boost::intrusive::list_base_hook<> {
    readRequest(int64_t o, int64_t l, DataBuffer b) : offset(o), length(l), buf(std::move(b)) {}
    readRequest(int64_t o, int64_t l, const char* data, std::shared_ptr<const void> owner)
        : offset(o), length(l), writeData(data), keepAlive(std::move(owner)) {}
    const int64_t offset;
    const int64_t length;
    // The caller's buffer, until the read loop takes it for the submission.
    DataBuffer buf;
    // A write: its bytes, and what keeps them alive while libnbd may still send them.
    const char* const writeData = nullptr;
    std::shared_ptr<const void> keepAlive;
    int attempt = 0;  // a write's submissions so far; the read loop's alone
    // The one-slot answer, guarded by chMu_.
    bool answered = false;
    readResult result;
    std::condition_variable answeredCv;
  };
  // readAt in two steps, so that a caller may keep several reads in flight: startRead
  // hands the read to the read loop (waiting only for room in its queue) and takes the
  // buffer; finishRead waits for that read and gives the buffer back. A ticket may be
  // dropped unawaited; it must not be awaited once the Client is gone.
  using ReadTicket = std::shared_ptr<readRequest>;
  base::Error StartRead(int64_t offset, int64_t length, DataBuffer* buf, ReadTicket* out);
  base::Error FinishRead(const ReadTicket& ticket, DataBuffer* buf);
  // The same for a write of `length` bytes at `data` (nbd_aio_pwrite, retried at once on
  // EINTR like pwrite): `owner` keeps the bytes alive until libnbd is done with them,
  // which may be after finishWrite has returned an error.
  base::Error StartWrite(int64_t offset, int64_t length, const char* data,
                         std::shared_ptr<const void> owner, ReadTicket* out);
  base::Error FinishWrite(const ReadTicket& ticket);
  // True when finishWrite would return at once: the write has its answer, or the Client
  // is done. Never waits.
  bool WriteFinished(const ReadTicket& ticket);
  // Waits until every write handed to the read loop has its answer (or the Client is
  // done); false when `deadline` came first. A flush covers only the writes the server
  // has answered, so whoever flushes to make earlier writes durable awaits them first,
  // with no new write able to start meanwhile (the Session's exclusive lock).
  bool AwaitWrites(std::chrono::steady_clock::time_point deadline);
  // True when the server promises that a flush on any of its connections covers the
  // writes of all of them (NBD multi-conn consistency).
  bool CanMultiConn();
  // False once the connection can carry no command any more: closed, interrupted, given
  // up by its driver, or found dead by libnbd.
  bool Usable();
  // Where the numbers of the writes the server acknowledges come from: a transfer's
  // connections share one sequence (LostWrites::Sequence), so that a flush can tell which
  // writes completed before it was sent. Set once, before the first write.
  void NumberAcks(std::atomic<uint64_t>* sequence) { ackSequence_ = sequence; }
  // The number of the last write (or zero) the server acknowledged on this connection; 0
  // for none. Never waits.
  uint64_t LastAck() const { return lastAck_.load(std::memory_order_acquire); }
  // The export's size in bytes, as the server announced it; -1 if unknown.
  int64_t ExportSize();

  // readAt into a buffer of its own, then hands the bytes to `dest` in one write.
  base::Error readAtTo(int64_t offset, int64_t length, ByteSink& dest);

  // Writes the whole of `src` at `offset` in writes of up to 1 MiB; returns the bytes
  // written to the export.
  std::pair<int64_t, base::Error> writeFrom(int64_t offset, ByteSource& src);
  // One nbd_zero over the range.
  base::Error writeZeroes(int64_t offset, int64_t length);
  // Writes zeros over the range in 1 MiB writes, then flushes.
  base::Error writeZeroFallback(int64_t offset, int64_t length);
  // The same without the flush, for a caller whose own flush follows.
  base::Error WriteZeros(int64_t offset, int64_t length);
  // One nbd_flush; nothing on a server that offers no flush, which is taken to make
  // writes durable as it answers them. A failure is marked ErrFlushFailed.
  base::Error Flush();

  // Flushes, giving up at `deadline` (the error then says so). Unlike flush() it never
  // waits longer; no other operation may run meanwhile (the Session's exclusive lock).
  base::Error FlushBefore(std::chrono::steady_clock::time_point deadline);
  // Asks the server to end the connection and waits for it, at most until `deadline`.
  // Requires an open handle.
  base::Error Disconnect(std::chrono::steady_clock::time_point deadline);
  // Makes every operation in progress or to come fail at once, without waiting for
  // anything: raises done and shuts the socket down. Any thread, any time. With
  // `closing`, interrupted() is true from now on: the caller is closing the transfer,
  // and every failure from then on is reported as ErrSessionClosed.
  void Interrupt(bool closing);
  // True once interrupt(true) was called.
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  // Raises done and closes the handle; later calls do nothing.
  void Close();

  // The allocation of [offset, offset + length) as the server reports it (one
  // nbd_block_status, under mu_ like every synchronous call): adjacent runs in order
  // from `offset`, at most `most` of them, clipped to the range; they may end before
  // it. A server without base:allocation gets one data run over the whole range.
  base::Error BlockStatus(int64_t offset, int64_t length, size_t most,
                          std::vector<AllocationRun>* out);
  // The same for the dirty bitmap of `context` and the allocation together, merged
  // (MergeStatus), at most `most` runs of each context taken. ErrNotExported (wrapped,
  // naming the context) when the server did not agree to `context` at the dial.
  base::Error DirtyStatus(int64_t offset, int64_t length, const std::string& context, size_t most,
                          std::vector<DirtyRun>* out);

 private:
  struct inflightRead {
    std::shared_ptr<readRequest> request;
    DataBuffer buf;
    int64_t cookie;
  };
  struct Submitted {
    int64_t cookie = -1;
    DataBuffer buf;
    base::Error err;
  };

  explicit Client(nbd_handle* handle) : handle_(handle) { inflight_.reserve(readPipelineDepth); }

  // The Client's own thread: drives while commands wait and no caller drives; ends once
  // done is raised and no one drives any more.
  void readLoop();
  // Takes the driver's part if no one has it: true when the caller now drives.
  bool TakeDrive() REQUIRES(chMu_);
  // Gives the driver's part up, and passes it on (to a caller waiting for an answer other
  // than `self`, or to readLoop) when commands are still held or queued. `holding` says
  // whether the driver leaves commands in flight or pending.
  void LeaveDrive(const readRequest* self, bool holding) REQUIRES(chMu_);
  // One round of the driver: takes queued requests, submits, polls once, retires what
  // finished; after a failure, and once done is raised, answers what it holds.
  void DriveRound() REQUIRES(driveMu_);
  // The driver's rounds until `request` is answered or done is raised. A failure that
  // leaves the driver (out of memory) ends the connection instead.
  void DriveFor(const readRequest& request);
  // A caller other than `self` that waits for an answer it has not had, if any.
  readRequest* FirstUnanswered(const readRequest* self) REQUIRES(chMu_);
  // Whether the driver holds commands in flight or pending.
  bool Holding() REQUIRES(driveMu_) { return !inflight_.empty() || !pending_.empty(); }
  // Answers everything the driver holds with `err`.
  void FailHeld(const base::Error& err) REQUIRES(driveMu_);
  Submitted submitAioRead(int64_t offset, int64_t length, DataBuffer buf);
  // Submits a write, at once again after each EINTR up to pwriteInterruptedRetryCount
  // times; its cookie, or the error that ends it.
  Submitted SubmitAioWrite(readRequest& request);
  Submitted SubmitAioWriteLocked(readRequest& request) REQUIRES(mu_);
  // Polls until `cookie` completes or `deadline` passes; mu_ must be held.
  base::Error WaitCommand(int64_t cookie, std::chrono::steady_clock::time_point deadline,
                          const char* operation) REQUIRES(mu_);
  // Raises done once, releasing every waiting caller and the read loop.
  void RaiseDone();
  base::Error pollReads(std::vector<inflightRead>& inflight);
  bool RetireFailedWrite(inflightRead& write) REQUIRES(mu_);
  // Retires the finished reads of `inflight`; part of pollReads, with mu_ held.
  base::Error SweepCompleted(std::vector<inflightRead>& inflight, bool afterPoll) REQUIRES(mu_);
  std::pair<int64_t, base::Error> WriteHeld(int64_t offset, const std::vector<HeldBytes>& held);
  // Hands a request to the driver, waiting for room in the queue. A read's caller awaits
  // it at once and drives it itself if no one else does, so only a write wakes readLoop.
  base::Error Enqueue(const ReadTicket& request);
  // Waits for the answer to a request handed over by enqueue, driving the connection
  // meanwhile when no one else does.
  base::Error Await(const ReadTicket& request, readResult* out);
  base::Error Pwrite(const char* buf, size_t length, int64_t offset, const char* operation);

  void Answer(const std::shared_ptr<readRequest>& request, readResult result);
  bool DoneRaised() const { return done_.load(std::memory_order_acquire); }
  // A write (or zero) the server acknowledged: it takes the next number of the sequence.
  void Acked();

  // Holds mu_ for a synchronous call (a write, zero, flush, block status, disconnect):
  // announced first, so that the driver, which takes mu_ round after round around its
  // polls, lets the call in at its next round instead of winning the mutex again and
  // again (std::mutex is not fair).
  class SCOPED_CAPABILITY SyncLock {
   public:
    explicit SyncLock(Client& client) ACQUIRE(client.mu_);
    ~SyncLock() RELEASE();
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;

   private:
    Client& client_;
  };
  // The driver's side: waits, at most one poll's time, while synchronous calls are
  // waiting for mu_.
  void YieldToSyncCalls();

  // Guards handle_ and serialises every libnbd call on it.
  base::Mutex mu_;
  nbd_handle* handle_ GUARDED_BY(mu_);  // null once closed

  // Synchronous calls waiting for mu_ (SyncLock), and the signal that there are none.
  std::atomic<int> syncWaiting_{0};
  base::Mutex syncMu_;
  std::condition_variable syncGone_;

  // The numbers of acknowledged writes: the transfer's sequence once NumberAcks has set
  // it, the Client's own until then.
  std::atomic<uint64_t> ownSequence_{0};
  std::atomic<uint64_t>* ackSequence_ = &ownSequence_;
  std::atomic<uint64_t> lastAck_{0};
  // The driver could not go on (fatalErr_ set): the connection carries nothing more.
  std::atomic<bool> broken_{false};

  // The connection's socket, for interrupt(); -1 before the handshake and from the
  // moment close() starts, so that a shutdown never reaches a descriptor that libnbd
  // has closed and the system may have handed to someone else.
  base::Mutex fdMu_;
  int fd_ GUARDED_BY(fdMu_) = -1;
  std::atomic<bool> interrupted_{false};

  // The driver's part: whoever has it (driving_) holds driveMu_ while it drives, so that
  // the driver's state below is touched by one thread at a time. Taken before mu_.
  base::Mutex driveMu_;
  std::vector<inflightRead> inflight_ GUARDED_BY(driveMu_);
  std::deque<std::shared_ptr<readRequest>> pending_ GUARDED_BY(driveMu_);
  base::Error fatalErr_ GUARDED_BY(driveMu_);  // the connection can no longer be used
  // Buffers of reads abandoned while libnbd may still write into them, until the
  // destructor, which runs after nbd_close.
  std::vector<DataBuffer> abandoned_ GUARDED_BY(driveMu_);
  // Likewise the bytes of writes abandoned in flight, which libnbd may still send.
  std::vector<std::shared_ptr<const void>> abandonedWrites_ GUARDED_BY(driveMu_);

  // readCh, done, the driver's part and the answers. Taken after mu_ when both are held.
  base::Mutex chMu_;
  bool driving_ GUARDED_BY(chMu_) = false;  // someone has the driver's part
  // Whether the last driver left commands held (then readLoop takes over).
  bool holding_ GUARDED_BY(chMu_) = false;
  std::condition_variable chNotEmpty_;  // readLoop waits for commands without a driver, or done
  std::condition_variable chNotFull_;   // callers wait for room or done
  boost::circular_buffer<std::shared_ptr<readRequest>> readCh_ GUARDED_BY(chMu_){readQueueDepth};
  // Callers waiting for an answer, so that done can release each of them and a driver
  // can hand its part on to one of them.
  boost::intrusive::list<readRequest> waiters_ GUARDED_BY(chMu_);
  // Writes handed over and not yet answered, and the signal that they reached none.
  int64_t writesUnanswered_ GUARDED_BY(chMu_) = 0;
  std::condition_variable writesAnswered_;
  // Raised once by close(), under chMu_; read without it by the loop's stop check.
  std::atomic<bool> done_{false};

  std::thread loop_;
};

}  // namespace vexlin::nbd
