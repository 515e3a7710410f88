// The registry of transfer descriptors and the per-transfer NBD session cache.
#include "internal/http/respond.h"
#include "internal/server/server.h"

namespace vexlin::server {

DescriptorRef Server::descriptorForTransfer(const std::string& transferID) {
  std::lock_guard<std::mutex> lock(sessionMu);
  auto it = descriptors.find(transferID);
  return it == descriptors.end() ? nullptr : it->second;
}

DescriptorRef Server::descriptorForImage(http::Context& c) {
  DescriptorRef desc = descriptorForTransfer(c.Param("imageID"));
  if (!desc) http::Text(c, 404, "transfer descriptor not found");
  return desc;
}

base::Error Server::getSession(const TransferDescriptor& desc, SessionRef* out) {
  // Held through the dial: dials never run two at a time, and a second request for
  // the same transfer finds and reuses the first one's session.
  std::lock_guard<std::mutex> lock(sessionMu);
  auto it = sessions.find(desc.TransferID);
  if (it != sessions.end()) {
    if (it->second->Alive()) {
      *out = it->second;
      return {};
    }
    it->second->Close();  // dead: harmless; the entry stays until a dial succeeds
  }
  SessionRef fresh;
  if (base::Error err = nbd::Session::NewSession(desc.NBDURI, &fresh)) return err;
  sessions[desc.TransferID] = fresh;
  *out = std::move(fresh);
  return {};
}

void Server::discardSession(const std::string& transferID, const SessionRef& failed) {
  if (!failed) return;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(sessionMu);
    auto it = sessions.find(transferID);
    if (it != sessions.end() && it->second == failed) {
      sessions.erase(it);
      removed = true;
    }
  }
  if (removed) failed->Abort();
}

void Server::closeTransfer(const std::string& transferID) {
  std::lock_guard<std::mutex> lock(sessionMu);
  auto it = sessions.find(transferID);
  if (it != sessions.end()) {
    it->second->Flush();
    it->second->Close();
    sessions.erase(it);
  }
  descriptors.erase(transferID);
}

}  // namespace vexlin::server
