// Registry: the transfers the management plane registered and the NBD session cached
// for each, with the one mutex over both maps (sessionMu). Every rule about what runs
// under that lock lives here: it is held only while the maps are read or changed, never
// across a dial, a flush, a close or any other wait on an NBD server. A dial runs
// outside it; requests of the transfer being dialled wait for it (on sessionMu's
// condition) and share its outcome, while everyone else goes on.
//
// Locks, always in this order: sessionMu, then a Session's own lock, then its
// connection's mutex. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/nbd/session.h"
#include "internal/server/descriptor.h"

namespace vexlin::server {

using DescriptorRef = std::shared_ptr<const TransferDescriptor>;
using SessionRef = std::shared_ptr<nbd::Session>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the transfer, or replaces its descriptor; a cached session stays.
  void Register(DescriptorRef desc);
  // The descriptor registered under `transferID`, or null.
  DescriptorRef descriptorForTransfer(const std::string& transferID);
  // A live session for the transfer, dialled when none is cached; the dial's error
  // unchanged otherwise.
  base::Error getSession(const TransferDescriptor& desc, SessionRef* out);
  // Forgets `failed` if it is still the transfer's cached session, then aborts it.
  void discardSession(const std::string& transferID, const SessionRef& failed);
  // Forgets the transfer, then flushes and closes its session, if any, within
  // nbd::kCloseTimeout. Returns the flush's error when there was a session that could
  // not be flushed; the transfer is forgotten and its connection closed all the same.
  base::Error closeTransfer(const std::string& transferID);
  // The stop sequence's end of every session: the cache is emptied, dials in progress
  // are cancelled, and each session is closed against one shared deadline (one whose
  // requests are stuck costs the grace once; the others are interrupted at once after
  // it). Descriptors stay.
  void CloseAllSessions();

  struct Counts {
    int64_t transfers = 0;
    int64_t sessions = 0;  // cached, alive or not
  };
  Counts Count();
  // True when the transfer has a cached session that is alive. Never waits on a server.
  bool SessionOpen(const std::string& transferID);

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

  base::Mutex sessionMu;
  std::map<std::string, DescriptorRef> descriptors GUARDED_BY(sessionMu);
  std::map<std::string, SessionRef> sessions GUARDED_BY(sessionMu);
  std::map<std::string, std::shared_ptr<PendingDial>> dials_ GUARDED_BY(sessionMu);
};

}  // namespace vexlin::server
