// The inside of a Session, shared by session.cc, write_stream.cc and the tests that look
// at its lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/rw_mutex.h"
#include "internal/nbd/session.h"
#include "internal/nbd/stats.h"

namespace vexlin::nbd {

struct Session::Impl {
  // One NBD connection of the Session. Shared with the requests using it, so that their
  // count outlives the connection's release; `client` itself is released under mu.
  struct Connection {
    std::unique_ptr<Client> client;  // guarded by Impl::mu; null once released
    Client* const raw;               // the same Client, for what runs without mu
    // Requests of the Session on this connection now: a new one takes the least used.
    std::atomic<int64_t> users{0};
    // The transfer's Sequence as it stood before the last flush that covered this
    // connection's writes was sent: a write acknowledged after it is unflushed.
    std::atomic<uint64_t> flushedThrough{0};

    explicit Connection(std::unique_ptr<Client> c) : client(std::move(c)), raw(client.get()) {}
    // Writes the server acknowledged here and no flush covers yet. Never waits.
    bool Unflushed() const {
      return raw->LastAck() > flushedThrough.load(std::memory_order_acquire);
    }
  };
  using ConnectionRef = std::shared_ptr<Connection>;

  // A request's use of one connection, for as long as it is in scope.
  class Use {
   public:
    explicit Use(ConnectionRef conn) : conn_(std::move(conn)) {
      if (conn_) conn_->users.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Use() {
      if (conn_) conn_->users.fetch_sub(1, std::memory_order_acq_rel);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    const ConnectionRef& Conn() const { return conn_; }

   private:
    ConnectionRef conn_;
  };

  // Every connection the Session holds, the first one dialled first; set when the
  // Session is made and emptied, all at once, when they are dropped or closed. Reads
  // and writes of data share it; Flush, ZeroRange, Close and Abort hold it alone.
  RWMutex mu;
  std::vector<ConnectionRef> conns GUARDED_BY(mu);
  // False from the moment the connections are given up, which may be before `conns` is
  // emptied; read without any lock, so that Alive() never waits.
  std::atomic<bool> alive{true};
  // A close has cut the connections under the requests holding them; what they left
  // unflushed is the close's to report.
  std::atomic<bool> cut{false};
  // The transfer's account of its connections and of writes they could not flush, and
  // the sequence that numbers their acknowledgements. Never null.
  std::shared_ptr<LostWrites> lost;
  // The server's flushes cover every connection's writes (set once, when made).
  bool multiConn = false;
  // The export's size as the server announced it at the dial; -1 if unknown.
  int64_t exportSize = -1;
  // The connections, for interrupting them and looking at their writes without mu
  // (which the operations to stop hold); emptied once abortLocked has begun to release
  // them.
  base::Mutex interruptMu;
  std::vector<ConnectionRef> interruptible GUARDED_BY(interruptMu);

  // The connection a new request takes: the one fewest requests use now.
  ConnectionRef Pick() REQUIRES_SHARED(mu) {
    ConnectionRef best;
    for (const ConnectionRef& c : conns) {
      if (!best ||
          c->users.load(std::memory_order_acquire) < best->users.load(std::memory_order_acquire)) {
        best = c;
      }
    }
    return best;
  }

  // Runs one data operation under the shared lock, on the least used connection. A
  // failure drops the connections, after the shared lock has been released.
  template <typename Fn>
  base::Error withSharedClient(Session& session, Fn fn) {
    base::Error err;
    {
      ReaderLock lock(mu);
      if (conns.empty()) return ErrSessionClosed();
      Use use(Pick());
      err = Failure(*use.Conn()->client, fn(*use.Conn()->client));
    }
    if (err) session.Abort();
    return err;
  }

  // An operation's error as its caller sees it: once the connection was interrupted
  // (a close that could not wait for it), whatever failed, failed because of that.
  static base::Error Failure(Client& client, base::Error err) {
    if (err && client.Interrupted()) return ErrSessionClosed();
    return err;
  }
  base::Error Failure(base::Error err) REQUIRES_SHARED(mu) {
    if (!err) return err;
    for (const ConnectionRef& c : conns) {
      if (c->client->Interrupted()) return ErrSessionClosed();
    }
    return err;
  }

  // The number of the last acknowledged write that no flush covers yet, on any
  // connection; 0 for none. Never waits.
  uint64_t UnflushedThroughUnlocked() {
    base::MutexLock lock(interruptMu);
    return UnflushedThrough(interruptible);
  }
  uint64_t UnflushedThroughLocked() REQUIRES_SHARED(mu) { return UnflushedThrough(conns); }
  static uint64_t UnflushedThrough(const std::vector<ConnectionRef>& of) {
    uint64_t through = 0;
    for (const ConnectionRef& c : of) {
      if (c->Unflushed()) through = std::max(through, c->raw->LastAck());
    }
    return through;
  }

  // Flushes (when asked and anything is unflushed) and disconnects by `deadline`, then
  // drops the connections; mu must be held exclusively. Returns the flush's error, or
  // the first disconnect's.
  base::Error CloseLocked(std::chrono::steady_clock::time_point deadline, bool flushFirst)
      REQUIRES(mu);

  // Awaits the writes in flight on every connection, then flushes so that every write
  // acknowledged before is covered: with multi-conn consistency one flush on one usable
  // connection covers them all, otherwise each connection is flushed. A server without
  // flush support has nothing to flush. For a close (`committing`), waits for the
  // server at most until `deadline` (time_point::max: for as long as it takes). mu must
  // be held exclusively, so that no write starts meanwhile.
  base::Error FlushLocked(std::chrono::steady_clock::time_point deadline, bool committing)
      REQUIRES(mu);

  // Drops the connections after a failure; mu must be held exclusively. Acknowledged
  // writes not yet flushed get one flush first, within kCloseTimeout; if it fails,
  // `lost` learns why.
  void DropLocked() REQUIRES(mu);

  // Tells the transfer why writes may be lost, when acknowledged writes up to number
  // `through` are unflushed: a failed flush is final, anything else leaves writes
  // unflushed that a flush of the whole export may still cover. Nothing acknowledged
  // and unflushed (`through` 0): nothing lost.
  void RecordLoss(const base::Error& why, uint64_t through) {
    if (!why || through == 0) return;
    if (why.Is(ErrFlushFailed())) {
      lost->RecordFlushFailure(why);
    } else {
      lost->RecordUnflushed(why, through);
    }
  }
  void RecordLoss(const base::Error& why) REQUIRES_SHARED(mu) {
    RecordLoss(why, UnflushedThroughLocked());
  }

  // Drops the connections without a disconnect; mu must be held exclusively. Destroying
  // a client joins its read loop, which ends promptly once its done signal is raised.
  // Whatever the connections lost must be recorded before: the transfer's close may
  // answer as soon as they are released.
  void abortLocked() REQUIRES(mu) {
    alive.store(false, std::memory_order_release);
    {
      base::MutexLock lock(interruptMu);
      interruptible.clear();
    }
    for (const ConnectionRef& c : conns) Release(*c);
    conns.clear();
  }

  // Closes one connection and tells the transfer it is gone; mu must be held
  // exclusively, and the connection no longer interruptible.
  void Release(Connection& c) REQUIRES(mu) {
    c.client->Close();
    c.client.reset();
    lost->Released();
    CountConnections(-1);
  }
};

}  // namespace vexlin::nbd
