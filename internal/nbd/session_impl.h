// The inside of a Session, shared by session.cc and the tests that look at its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/rw_mutex.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {

struct Session::Impl {
  // Set once when the Session is made; null once the connection is dropped or closed.
  // Reads and writes of data share it; Flush, ZeroRange, Close and Abort hold it alone.
  RWMutex mu;
  std::unique_ptr<Client> client GUARDED_BY(mu);
  // False from the moment the connection is given up, which may be before `client` is
  // released; read without any lock, so that Alive() never waits.
  std::atomic<bool> alive{true};
  // Set before any write or zero is handed over (under mu, shared or exclusive); cleared
  // by a flush that followed the answers of every write before it (under mu, exclusive).
  std::atomic<bool> unflushed{false};
  // A close has cut the connection under the requests holding it; what they left
  // unflushed is the close's to report.
  std::atomic<bool> cut{false};
  // Where writes this connection could not flush are recorded; may be null.
  std::shared_ptr<LostWrites> lost;
  // The server's flushes cover every connection's writes (set once, when made).
  bool multiConn = false;
  // The export's size as the server announced it at the dial; -1 if unknown.
  int64_t exportSize = -1;
  // The client, for interrupting it without mu (which the operations it must stop
  // hold); null once abortLocked has begun to release it.
  base::Mutex interruptMu;
  Client* interruptible GUARDED_BY(interruptMu) = nullptr;

  // Runs one data operation under the shared lock. A failure drops the connection,
  // after the shared lock has been released.
  template <typename Fn>
  base::Error withSharedClient(Session& session, Fn fn) {
    base::Error err;
    {
      ReaderLock lock(mu);
      if (!client) return ErrSessionClosed();
      err = Failure(fn(*client));
    }
    if (err) session.Abort();
    return err;
  }

  // An operation's error as its caller sees it: once the connection was interrupted
  // (a close that could not wait for it), whatever failed, failed because of that.
  base::Error Failure(base::Error err) const REQUIRES_SHARED(mu) {
    if (err && client && client->Interrupted()) return ErrSessionClosed();
    return err;
  }

  // Flushes (when asked and anything is unflushed) and disconnects by `deadline`, then
  // drops the connection; mu must be held exclusively. Returns the flush's error, or the
  // disconnect's.
  base::Error CloseLocked(std::chrono::steady_clock::time_point deadline, bool flushFirst)
      REQUIRES(mu);

  // Awaits the writes in flight, then flushes; on success nothing is unflushed any more.
  // A server without flush support has nothing to flush. For a close (`committing`),
  // waits for the server at most until `deadline` (time_point::max: for as long as it
  // takes). mu must be held exclusively, so that no write starts meanwhile.
  base::Error FlushLocked(std::chrono::steady_clock::time_point deadline, bool committing)
      REQUIRES(mu);

  // Drops the connection after a failure; mu must be held exclusively. Writes not yet
  // flushed get one flush first, within kCloseTimeout; if it fails, `lost` learns why.
  void DropLocked() REQUIRES(mu);

  // Tells the transfer why writes may be lost: a failed flush is final, anything else
  // leaves writes unflushed that a flush of the whole export may still cover.
  void RecordLoss(const base::Error& why) {
    if (!lost || !why) return;
    if (why.Is(ErrFlushFailed())) {
      lost->RecordFlushFailure(why);
    } else {
      lost->RecordUnflushed(why);
    }
  }

  // Drops the connection without a disconnect; mu must be held exclusively. Destroying
  // the client joins its read loop, which ends promptly once its done signal is raised.
  // Whatever the connection lost must be recorded before: the transfer's close may
  // answer as soon as it is released.
  void abortLocked() REQUIRES(mu) {
    alive.store(false, std::memory_order_release);
    {
      base::MutexLock lock(interruptMu);
      interruptible = nullptr;
    }
    if (client) {
      client->Close();
      client.reset();
      if (lost) lost->Released();
    }
  }
};

}  // namespace vexlin::nbd
