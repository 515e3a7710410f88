// The administrative routes: lease, descriptor registration, close and stop.
#include <system_error>
#include <thread>

#include "internal/http/limit.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// 4 MiB (4 * 1024 * 1024), the bound handed to LimitedBody around a descriptor's body.
constexpr int64_t kDescriptorBodyLimit = 4194304;
// Gives the 200 that answers the stop request time to go out before StopSequence closes the HTTP
// server; it is a pause, not a guarantee.
constexpr auto kStopDelay = std::chrono::milliseconds(200);

}  // namespace

void Server::handleLease(http::Context& c) {
  if (!requireAdmin(c)) return;
  http::Status(c, 200);
}

// Reads the body into a fresh descriptor and checks it before the registry sees it, so a request
// answered 400 leaves the registered transfers as they were.
void Server::handleRegisterDescriptor(http::Context& c) {
  if (!requireAdmin(c)) return;
  const std::string transferID = c.Param("transferID");
  http::LimitedBody body(*c.request.body, kDescriptorBodyLimit);
  auto desc = std::make_shared<TransferDescriptor>();
  if (base::Error err = ReadDescriptor(body, desc.get())) {
    http::Text(c, 400,
               err.Is(ErrInvalidDirtyBitmap()) ? err.Text() : "invalid descriptor: " + err.Text());
    return;
  }
  // The body may leave the id out and takes the route's; after this line only a different,
  // non-empty id can fail the check below.
  if (desc->TransferID.empty()) desc->TransferID = transferID;
  if (desc->TransferID != transferID) {
    http::Text(c, 400, "descriptor transfer_id mismatch");
    return;
  }
  if (desc->NBDURI.empty()) {
    http::Text(c, 400, "descriptor missing nbd_uri");
    return;
  }
  // desc is moved from here on, so the log line uses the local transferID. A failure is logged but
  // still answered 200.
  if (base::Error err = registry_.Register(std::move(desc))) {
    // The descriptor is in place; the transfer's close will report this too.
    log::Printf("register transfer %s: flush of the previous nbd_uri's connection failed: %s",
                transferID.c_str(), err.Text().c_str());
  }
  http::Status(c, 200);
}

void Server::handleCloseTransfer(http::Context& c) {
  if (!requireAdmin(c)) return;
  const std::string transferID = c.Param("transferID");
  if (base::Error err = registry_.closeTransfer(transferID)) {
    // The transfer is gone either way; what the management plane must learn is that
    // the bytes written through it may not be on disk.
    std::string text = "close transfer " + transferID + ": flush failed: " + err.Text();
    log::Printf("%s", text.c_str());
    http::Text(c, 502, text);
    return;
  }
  http::Status(c, 200);
}

void Server::handleStop(http::Context& c) {
  if (!requireAdmin(c)) return;
  {
    // Counted before the thread starts: once this handler has answered 200, the count already
    // includes a sequence that has not yet run a single step.
    base::MutexLock lock(stopMu_);
    ++stopsRunning_;
  }
  try {
    // The Server lives as long as the process, so the detached sequence may use it.
    std::thread([this] {
      // An exception leaving a thread's function would end the process through std::terminate, so
      // both handlers log it and fall through to the decrement below.
      try {
        StopSequence();
      } catch (const std::exception& e) {
        log::Printf("stop sequence failed: %s", e.what());
      } catch (...) {
        log::Printf("stop sequence failed: unknown exception");
      }
      // Runs whether the sequence finished or threw. The lock is held through the notify, so a
      // waiter woken by it sees the lowered count.
      base::MutexLock lock(stopMu_);
      --stopsRunning_;
      stopCv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      // The std::thread constructor threw, so no thread exists to undo the increment; without this
      // the count would stay one too high for good.
      base::MutexLock lock(stopMu_);
      --stopsRunning_;
      stopCv_.notify_all();
    }
    std::string text = std::string("cannot start the stop sequence: ") + e.what();
    log::Printf("%s", text.c_str());
    http::Text(c, 500, text);
    return;
  }
  http::Status(c, 200);
}

// Runs on the detached thread. The server is closed before the transfers are committed, and the
// result of CommitAll is dropped because failures are already logged there.
void Server::StopSequence() {
  std::this_thread::sleep_for(kStopDelay);
  httpServer_.Close();
  CommitAll(/*logEach=*/false);
}

// Returns true when at least one flush failed, not on success. One failure does not end the loop:
// the rest are still reported. logEach adds a line for each success; failures are logged
// regardless.
bool Server::CommitAll(bool logEach) {
  bool failed = false;
  for (const Registry::Commit& commit : registry_.CommitAll()) {
    if (commit.err) {
      failed = true;
      log::Printf("close transfer %s: flush failed: %s", commit.transferID.c_str(),
                  commit.err.Text().c_str());
    } else if (logEach) {
      log::Printf("close transfer %s: committed", commit.transferID.c_str());
    }
  }
  return failed;
}

}  // namespace vexlin::server
