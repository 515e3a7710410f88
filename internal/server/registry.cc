#include "internal/server/registry.h"

#include <algorithm>
#include <thread>

namespace vexlin::server {
namespace {

// Failed closes remembered at once; past this the oldest is forgotten (its id then
// closes like an unregistered one), so that no sequence of closes grows memory.
constexpr size_t kFailedClosesKept = 65536;
// Crowded servers remembered at once; past this the oldest is forgotten (a transfer
// there may then dial further connections again, which it gives back when crowded).
constexpr size_t kCrowdedKept = 1024;
// Sessions the stop sequence commits side by side: one stuck NBD server costs the
// others nothing while the shared deadline lasts.
constexpr size_t kCommitWorkers = 16;

}  // namespace

const base::Error& ErrTransferClosed() {
  static const base::Error kErr = base::Error::New("transfer was closed during the request");
  return kErr;
}

base::Error Registry::Register(std::shared_ptr<TransferDescriptor> desc) {
  std::string transferID = desc->TransferID;
  SessionRef previous;
  {
    base::MutexLock lock(sessionMu);
    auto it = descriptors.find(transferID);
    // A connection dialled without the bitmap's context cannot answer for it.
    if (it != descriptors.end() && it->second->NBDURI == desc->NBDURI &&
        it->second->dirtyBitmap == desc->dirtyBitmap) {
      desc->registration = it->second->registration;
    } else {
      desc->registration = ++lastRegistration_;
      // The cached connection leads to the old image: it must not take the new
      // registration's writes, and what it took must be made durable first.
      previous = DetachLocked(transferID);
    }
    if (closes_.erase(transferID) > 0) {
      failedCloses_.erase(std::remove(failedCloses_.begin(), failedCloses_.end(), transferID),
                          failedCloses_.end());
    }
    if (lost_.find(transferID) == lost_.end()) {
      lost_.emplace(transferID, std::make_shared<nbd::LostWrites>());
    }
    if (order_.find(transferID) == order_.end()) {
      order_.emplace(transferID, std::make_shared<WriteOrder>());
    }
    descriptors[std::move(transferID)] = std::move(desc);
  }
  if (!previous) return {};
  return previous->FlushAndClose(std::chrono::steady_clock::now() + nbd::kCloseTimeout);
}

DescriptorRef Registry::descriptorForTransfer(const std::string& transferID) {
  base::MutexLock lock(sessionMu);
  auto it = descriptors.find(transferID);
  return it == descriptors.end() ? nullptr : it->second;
}

bool Registry::Current(const TransferDescriptor& desc) {
  base::MutexLock lock(sessionMu);
  auto it = descriptors.find(desc.TransferID);
  return !stopping_ && it != descriptors.end() && it->second->registration == desc.registration;
}

base::Error Registry::RequestFailure(const TransferDescriptor& desc, base::Error err) {
  if (err.Is(nbd::ErrSessionClosed()) && !Current(desc)) return ErrTransferClosed();
  return err;
}

base::Error Registry::getSession(const TransferDescriptor& desc, SessionRef* out, bool* dialled) {
  if (dialled != nullptr) *dialled = false;
  base::UniqueLock lock(sessionMu);
  // A request that looked its transfer up before a close (or a stop) began dials no
  // more: nothing of the transfer may reach its server after the close's commit.
  auto current = descriptors.find(desc.TransferID);
  if (stopping_ || current == descriptors.end() ||
      current->second->registration != desc.registration) {
    return ErrTransferClosed();
  }
  auto it = sessions.find(desc.TransferID);
  if (it != sessions.end() && it->second->Alive()) {
    *out = it->second;
    return {};
  }
  if (auto d = dials_.find(desc.TransferID); d != dials_.end()) {
    // Another request of this transfer is dialling: its outcome is ours too.
    std::shared_ptr<PendingDial> dial = d->second;
    dial->finished.wait(lock.Native(), [&] { return dial->done; });
    if (dial->err) return dial->err;
    *out = dial->session;
    if (dialled != nullptr) *dialled = true;
    return {};
  }
  // A session that is not alive is being dropped, or was, by whoever saw it fail (after
  // a flush of what it was told to write); it stays cached until a dial succeeds.
  auto dial = std::make_shared<PendingDial>();
  dials_[desc.TransferID] = dial;
  std::shared_ptr<nbd::LostWrites> lost = lost_[desc.TransferID];
  const bool crowded = std::find(crowded_.begin(), crowded_.end(), desc.NBDURI) != crowded_.end();
  lock.unlock();

  SessionRef fresh;
  nbd::DialOptions options{.dirtyBitmap = desc.dirtyBitmap,
                           .onCrowded = [this, uri = desc.NBDURI] { Crowded(uri); }};
  base::Error err = nbd::Session::NewSession(desc.NBDURI, &fresh, &dial->cancelled, lost, options,
                                             crowded ? 1 : connections_);

  lock.lock();
  if (auto d = dials_.find(desc.TransferID); d != dials_.end() && d->second == dial)
    dials_.erase(d);
  if (dial->cancelled.load(std::memory_order_acquire)) {
    // The transfer was closed (or the agent is stopping) while the dial ran: a new
    // connection belongs to nobody.
    err = ErrTransferClosed();
  } else if (!err) {
    sessions[desc.TransferID] = fresh;
  }
  dial->done = true;
  dial->err = err;
  if (!err) dial->session = fresh;
  dial->finished.notify_all();
  lock.unlock();

  if (err) {
    if (fresh) fresh->Close();
    return err;
  }
  *out = std::move(fresh);
  if (dialled != nullptr) *dialled = true;
  return {};
}

void Registry::Crowded(const std::string& uri) {
  std::vector<SessionRef> there;
  {
    base::MutexLock lock(sessionMu);
    if (std::find(crowded_.begin(), crowded_.end(), uri) == crowded_.end()) {
      crowded_.push_back(uri);
      if (crowded_.size() > kCrowdedKept) crowded_.pop_front();
    }
    for (const auto& [id, session] : sessions) {
      auto d = descriptors.find(id);
      if (d != descriptors.end() && d->second->NBDURI == uri) there.push_back(session);
    }
  }
  // Outside the lock: giving a connection back flushes it first.
  for (const SessionRef& session : there) session->ShedIdleExtras();
}

void Registry::discardSession(const std::string& transferID, const SessionRef& failed) {
  if (!failed) return;
  bool removed = false;
  {
    base::MutexLock lock(sessionMu);
    auto it = sessions.find(transferID);
    if (it != sessions.end() && it->second == failed) {
      sessions.erase(it);
      removed = true;
    }
  }
  if (removed) failed->Abort();
}

SessionRef Registry::DetachLocked(const std::string& transferID) {
  SessionRef session;
  if (auto it = sessions.find(transferID); it != sessions.end()) {
    session = std::move(it->second);
    sessions.erase(it);
  }
  if (auto d = dials_.find(transferID); d != dials_.end()) {
    d->second->cancelled.store(true, std::memory_order_release);
    dials_.erase(d);
  }
  return session;
}

void Registry::KeepFailedCloseLocked(const std::string& transferID,
                                     const std::shared_ptr<CloseRun>& run) {
  failedCloses_.push_back(transferID);
  while (failedCloses_.size() > kFailedClosesKept) {
    const std::string oldest = std::move(failedCloses_.front());
    failedCloses_.pop_front();
    auto it = closes_.find(oldest);
    if (it != closes_.end() && it->second != run && it->second->done) closes_.erase(it);
  }
}

base::Error Registry::closeTransfer(const std::string& transferID) {
  SessionRef session;
  std::shared_ptr<nbd::LostWrites> lost;
  auto run = std::make_shared<CloseRun>();
  {
    base::UniqueLock lock(sessionMu);
    if (auto it = closes_.find(transferID); it != closes_.end()) {
      // The answer of the close before, once it has one: a retried close learns the truth.
      std::shared_ptr<CloseRun> earlier = it->second;
      earlier->finished.wait(lock.Native(), [&] { return earlier->done; });
      return earlier->err;
    }
    session = DetachLocked(transferID);
    if (auto it = lost_.find(transferID); it != lost_.end()) {
      lost = std::move(it->second);
      lost_.erase(it);
    }
    order_.erase(transferID);
    descriptors.erase(transferID);
    closes_[transferID] = run;
  }
  // Outside the lock: a flush may take a while, and a stuck one is cut at the deadline.
  // Then every other connection of the transfer (one being dropped, or the previous
  // nbd_uri's being committed) gets until the same deadline to give its account.
  const auto deadline = std::chrono::steady_clock::now() + nbd::kCloseTimeout;
  base::Error err;
  if (session) err = session->FlushAndClose(deadline);
  if (lost) {
    if (base::Error settled = lost->Settle(deadline)) err = settled;  // the first failure
  }

  base::MutexLock lock(sessionMu);
  run->done = true;
  run->err = err;
  run->finished.notify_all();
  if (auto it = closes_.find(transferID); it != closes_.end() && it->second == run) {
    if (err) {
      KeepFailedCloseLocked(transferID, run);
    } else {
      closes_.erase(it);
    }
  }
  return err;
}

std::vector<Registry::Commit> Registry::CommitAll() {
  std::map<std::string, SessionRef> closing;
  std::map<std::string, std::shared_ptr<nbd::LostWrites>> lost;
  {
    base::MutexLock lock(sessionMu);
    stopping_ = true;
    closing.swap(sessions);
    for (auto& [id, dial] : dials_) dial->cancelled.store(true, std::memory_order_release);
    dials_.clear();
    lost = lost_;
  }
  std::vector<Commit> commits;
  for (auto& [id, session] : closing) commits.push_back({id, {}});
  for (auto& [id, ledger] : lost) {
    if (closing.find(id) == closing.end() && (ledger->Why() || ledger->Open() > 0)) {
      commits.push_back({id, {}});
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + nbd::kCloseTimeout;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < commits.size();) {
      Commit& commit = commits[i];
      if (auto s = closing.find(commit.transferID); s != closing.end()) {
        commit.err = s->second->FlushAndClose(deadline);
      }
      if (auto l = lost.find(commit.transferID); l != lost.end()) {
        if (base::Error settled = l->second->Settle(deadline)) commit.err = settled;
      }
    }
  };
  std::vector<std::thread> workers;
  const size_t helpers = std::min(kCommitWorkers, commits.size()) - (commits.empty() ? 0 : 1);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones there, and this one, do the rest
    }
  }
  work();
  for (std::thread& t : workers) t.join();
  return commits;
}

Registry::Counts Registry::Count() {
  base::MutexLock lock(sessionMu);
  return {static_cast<int64_t>(descriptors.size()), static_cast<int64_t>(sessions.size())};
}

std::shared_ptr<WriteOrder> Registry::WriteOrderFor(const std::string& transferID) {
  base::MutexLock lock(sessionMu);
  auto it = order_.find(transferID);
  return it != order_.end() ? it->second : std::make_shared<WriteOrder>();
}

int64_t Registry::ConnectionsOpen(const std::string& transferID) {
  std::shared_ptr<nbd::LostWrites> lost;
  {
    base::MutexLock lock(sessionMu);
    auto it = lost_.find(transferID);
    if (it == lost_.end()) return 0;
    lost = it->second;
  }
  return lost->Open();
}

bool Registry::SessionOpen(const std::string& transferID) {
  base::MutexLock lock(sessionMu);
  auto it = sessions.find(transferID);
  return it != sessions.end() && it->second->Alive();
}

}  // namespace vexlin::server
