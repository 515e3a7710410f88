// Registry: the transfers the management plane registered and the NBD session cached
// for each, with the one mutex over its maps (sessionMu). Every rule about what runs
// under that lock lives here: it is held only while the maps are read or changed, never
// across a dial, a flush, a close or any other wait on an NBD server. A dial runs
// outside it; requests of the transfer being dialled wait for it (on sessionMu's
// condition) and share its outcome, while everyone else goes on.
//
// A transfer's close is its commit. Once it has begun, the transfer is forgotten: no
// request of it dials again (getSession answers ErrTransferClosed), its cached session
// awaits the writes in flight, flushes what was written and disconnects, and the close
// answers for every connection the transfer had (LostWrites), waiting for those being
// dropped or committed elsewhere. A connection dialled while another is being dropped
// is counted the same way, so requests never wait for a drop. A close that finds the
// transfer's previous close still running waits for it and gives its answer; after a
// failed close, later closes give that failure again until the id is registered again.
// The stop sequence commits every session the same way.
//
// Locks, always in this order: sessionMu, then a Session's own lock, then its
// connection's mutex. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/nbd/lost_writes.h"
#include "internal/nbd/session.h"
#include "internal/server/descriptor.h"
#include "internal/server/write_order.h"

namespace vexlin::server {

using DescriptorRef = std::shared_ptr<const TransferDescriptor>;
using SessionRef = std::shared_ptr<nbd::Session>;

// The error of a request whose transfer was closed (or registered again with another
// nbd_uri, or the agent began to stop) after the request had looked it up; text
// "transfer was closed during the request".
const base::Error& ErrTransferClosed();

class Registry {
 public:
  // `connections`: the most NBD connections a transfer opens where its server offers
  // multi-conn (1 or less: one).
  explicit Registry(int connections = 1) : connections_(connections < 1 ? 1 : connections) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the transfer, or replaces its descriptor, and forgets a failed close of the id.
  // With the same nbd_uri and dirty_bitmap the cached session stays; with another (a
  // connection dialled for no bitmap, or another one, cannot answer for it), the cached session is
  // committed (flushed and disconnected, within nbd::kCloseTimeout) and dropped first,
  // and requests that looked up the old descriptor dial no more. Returns that commit's
  // error, which the transfer's close will also report.
  base::Error Register(std::shared_ptr<TransferDescriptor> desc);
  // The descriptor registered under `transferID`, or null.
  DescriptorRef descriptorForTransfer(const std::string& transferID);
  // A live session for the transfer, dialled when none is cached; the dial's error
  // unchanged otherwise. ErrTransferClosed when `desc` is no longer the transfer's
  // registration. *dialled (may be null) says whether the session is a fresh one,
  // dialled for this request or for one it waited for, rather than one cached before.
  base::Error getSession(const TransferDescriptor& desc, SessionRef* out, bool* dialled = nullptr);
  // True while `desc` is still its transfer's registration.
  bool Current(const TransferDescriptor& desc);
  // What a request of `desc` reports for `err`, the failure of its session: when the
  // session was closed under it because the transfer was, ErrTransferClosed.
  base::Error RequestFailure(const TransferDescriptor& desc, base::Error err);
  // Forgets `failed` if it is still the transfer's cached session, then aborts it.
  void discardSession(const std::string& transferID, const SessionRef& failed);
  // Forgets the transfer and commits its session, if any, then waits for every other
  // connection of the transfer to be released (one being dropped flushes first), all
  // within nbd::kCloseTimeout. Returns why something written through the transfer may
  // not be on disk: the first failed flush of the transfer (final until the id is
  // registered again), the session's flush could not run, an earlier connection was
  // dropped unflushed, or one was still being dropped at the deadline. The transfer is
  // forgotten and its connection closed all the same.
  base::Error closeTransfer(const std::string& transferID);

  // What the stop sequence did with one transfer's writes.
  struct Commit {
    std::string transferID;
    base::Error err;  // as closeTransfer reports it
  };
  // The stop sequence's end of every session: from now on nothing dials, dials in
  // progress are cancelled, and each session is committed as a close does, against one
  // shared deadline, waiting for connections being dropped as a close does. Descriptors
  // stay. Returns one entry per transfer that had a session, lost writes or a connection
  // still open.
  std::vector<Commit> CommitAll();

  struct Counts {
    int64_t transfers = 0;
    int64_t sessions = 0;  // cached, alive or not
  };
  Counts Count();
  // True when the transfer has a cached session that is alive. Never waits.
  bool SessionOpen(const std::string& transferID);
  // The order of the transfer's writes (write_order.h), from its registration until its
  // close; a fresh one for an id not registered (whose requests fail at getSession).
  std::shared_ptr<WriteOrder> WriteOrderFor(const std::string& transferID);
  // The NBD connections of the transfer open now: its session's, and those still being
  // dropped or committed. 0 for an id not registered.
  int64_t ConnectionsOpen(const std::string& transferID);

 private:
  // A dial in progress for one transfer. Its fields but `cancelled` are guarded by
  // sessionMu; `finished` is signalled, under it, when `done` becomes true.
  struct PendingDial {
    std::atomic<bool> cancelled{false};  // the transfer was closed, or the agent stops
    bool done = false;
    base::Error err;
    SessionRef session;
    std::condition_variable finished;
  };
  // A close of one transfer: running until `done`; guarded by sessionMu.
  struct CloseRun {
    bool done = false;
    base::Error err;
    std::condition_variable finished;
  };

  // The server behind `uri` kept a dial waiting, or did not take a further connection:
  // it serves a limited number of clients. From now on a transfer there dials one
  // connection, and the idle further connections of the sessions there are given back.
  void Crowded(const std::string& uri);
  // Takes the transfer's session and cancels its dial; sessionMu must be held.
  SessionRef DetachLocked(const std::string& transferID) REQUIRES(sessionMu);
  // Remembers a failed close, forgetting the oldest past kFailedClosesKept.
  void KeepFailedCloseLocked(const std::string& transferID, const std::shared_ptr<CloseRun>& run)
      REQUIRES(sessionMu);

  base::Mutex sessionMu;
  std::map<std::string, DescriptorRef> descriptors GUARDED_BY(sessionMu);
  std::map<std::string, SessionRef> sessions GUARDED_BY(sessionMu);
  std::map<std::string, std::shared_ptr<PendingDial>> dials_ GUARDED_BY(sessionMu);
  // What each registered transfer's dropped connections could not flush; shared with
  // its sessions.
  std::map<std::string, std::shared_ptr<nbd::LostWrites>> lost_ GUARDED_BY(sessionMu);
  // The order of each registered transfer's writes, kept across its registrations.
  std::map<std::string, std::shared_ptr<WriteOrder>> order_ GUARDED_BY(sessionMu);
  // Closes running, and closes that failed (until the id is registered again).
  std::map<std::string, std::shared_ptr<CloseRun>> closes_ GUARDED_BY(sessionMu);
  std::deque<std::string> failedCloses_ GUARDED_BY(sessionMu);  // oldest first
  // Hands out the registration numbers that tell a transfer's registrations apart.
  uint64_t lastRegistration_ GUARDED_BY(sessionMu) = 0;
  const int connections_;
  // The nbd_uri values of crowded servers (Crowded), oldest first, at most kCrowdedKept.
  std::deque<std::string> crowded_ GUARDED_BY(sessionMu);
  bool stopping_ GUARDED_BY(sessionMu) = false;
};

}  // namespace vexlin::server
