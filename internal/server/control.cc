// The administrative routes: lease, descriptor registration, close and stop.
#include <thread>

#include "internal/http/limit.h"
#include "internal/http/respond.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

constexpr int64_t kDescriptorBodyLimit = 4194304;
constexpr auto kStopDelay = std::chrono::milliseconds(200);

}  // namespace

void Server::handleLease(http::Context& c) {
  if (!requireAdmin(c)) return;
  http::Status(c, 200);
}

void Server::handleRegisterDescriptor(http::Context& c) {
  if (!requireAdmin(c)) return;
  const std::string transferID = c.Param("transferID");
  http::LimitedBody body(*c.request.body, kDescriptorBodyLimit);
  auto desc = std::make_shared<TransferDescriptor>();
  if (base::Error err = readDescriptor(body, desc.get())) {
    http::Text(c, 400, "invalid descriptor: " + err.text());
    return;
  }
  if (desc->TransferID.empty()) desc->TransferID = transferID;
  if (desc->TransferID != transferID) {
    http::Text(c, 400, "descriptor transfer_id mismatch");
    return;
  }
  if (desc->NBDURI.empty()) {
    http::Text(c, 400, "descriptor missing nbd_uri");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sessionMu);
    descriptors[transferID] = std::move(desc);
  }
  http::Status(c, 200);
}

void Server::handleCloseTransfer(http::Context& c) {
  if (!requireAdmin(c)) return;
  closeTransfer(c.Param("transferID"));
  http::Status(c, 200);
}

void Server::handleStop(http::Context& c) {
  if (!requireAdmin(c)) return;
  http::Status(c, 200);
  {
    std::lock_guard<std::mutex> lock(stopMu);
    ++stopsRunning;
  }
  // The Server lives as long as the process, so the detached sequence may use it.
  std::thread([this] { stopSequence(); }).detach();
}

void Server::stopSequence() {
  std::this_thread::sleep_for(kStopDelay);
  httpServer.Close();
  {
    std::lock_guard<std::mutex> lock(sessionMu);
    for (auto& [id, session] : sessions) session->Close();
    sessions.clear();
  }
  std::lock_guard<std::mutex> lock(stopMu);
  --stopsRunning;
  stopCv.notify_all();
}

}  // namespace vexlin::server
