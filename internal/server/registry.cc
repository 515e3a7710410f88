#include "internal/server/registry.h"

namespace vexlin::server {

void Registry::Register(DescriptorRef desc) {
  std::string transferID = desc->TransferID;
  base::MutexLock lock(sessionMu);
  descriptors[std::move(transferID)] = std::move(desc);
}

DescriptorRef Registry::descriptorForTransfer(const std::string& transferID) {
  base::MutexLock lock(sessionMu);
  auto it = descriptors.find(transferID);
  return it == descriptors.end() ? nullptr : it->second;
}

base::Error Registry::getSession(const TransferDescriptor& desc, SessionRef* out) {
  base::UniqueLock lock(sessionMu);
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
    return {};
  }
  // The dead session stays cached until a dial succeeds; closing it is harmless.
  SessionRef dead = it != sessions.end() ? it->second : nullptr;
  auto dial = std::make_shared<PendingDial>();
  dials_[desc.TransferID] = dial;
  lock.unlock();

  if (dead) dead->Close();
  SessionRef fresh;
  base::Error err = nbd::Session::NewSession(desc.NBDURI, &fresh, &dial->cancelled);

  lock.lock();
  if (auto d = dials_.find(desc.TransferID); d != dials_.end() && d->second == dial)
    dials_.erase(d);
  if (!err && dial->cancelled.load(std::memory_order_acquire)) {
    // The transfer was closed (or the agent is stopping) while the dial ran: the new
    // connection belongs to nobody.
    err = nbd::ErrSessionClosed();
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
  return {};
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

base::Error Registry::closeTransfer(const std::string& transferID) {
  SessionRef session;
  {
    base::MutexLock lock(sessionMu);
    if (auto it = sessions.find(transferID); it != sessions.end()) {
      session = std::move(it->second);
      sessions.erase(it);
    }
    if (auto d = dials_.find(transferID); d != dials_.end()) {
      d->second->cancelled.store(true, std::memory_order_release);
      dials_.erase(d);
    }
    descriptors.erase(transferID);
  }
  // Outside the lock: a flush may take a while, and a stuck one is cut at the deadline.
  if (!session) return {};
  return session->FlushAndClose(std::chrono::steady_clock::now() + nbd::kCloseTimeout);
}

void Registry::CloseAllSessions() {
  std::map<std::string, SessionRef> closing;
  {
    base::MutexLock lock(sessionMu);
    closing.swap(sessions);
    for (auto& [id, dial] : dials_) dial->cancelled.store(true, std::memory_order_release);
    dials_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + nbd::kCloseTimeout;
  for (auto& [id, session] : closing) session->Close(deadline);
}

Registry::Counts Registry::Count() {
  base::MutexLock lock(sessionMu);
  return {static_cast<int64_t>(descriptors.size()), static_cast<int64_t>(sessions.size())};
}

bool Registry::SessionOpen(const std::string& transferID) {
  base::MutexLock lock(sessionMu);
  auto it = sessions.find(transferID);
  return it != sessions.end() && it->second->Alive();
}

}  // namespace vexlin::server
