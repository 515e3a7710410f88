// The transfer service: one Server per process. It owns the router and its routes,
// the HTTP server, and the registry of transfers with their NBD sessions (registry.h,
// which also holds the lock rules).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/nbd/session.h"
#include "internal/server/config.h"
#include "internal/server/data_budget.h"
#include "internal/server/descriptor.h"
#include "internal/server/download_gate.h"
#include "internal/server/metrics.h"
#include "internal/server/progress.h"
#include "internal/server/ranges.h"
#include "internal/server/registry.h"

namespace vexlin::server {

class Server {
 public:
  Server(Config cfg, std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes the banner line, picks the serving mode and serves until the HTTP server is
  // closed or fails. Always returns an error ("http: Server closed" after a stop). After
  // a Shutdown it returns once the Shutdown has committed every session.
  base::Error ListenAndServeTLS();

  // The orderly stop of a termination signal: no new connection is accepted; requests
  // in flight get up to `grace` to end; then every connection is closed and every
  // session committed as a close does, each outcome logged. Serving then returns.
  // Blocks until done; any thread, once.
  void Shutdown(std::chrono::milliseconds grace);
  // True once Shutdown has begun.
  bool ShuttingDown();
  // True when a Shutdown's commit of some transfer failed: bytes written through it may
  // not be on disk, and the process should not report a clean stop.
  bool CommitFailed();

  // The router, for tests that drive handlers without a socket.
  const http::Router& Router() const { return router_; }

  // The transfers and their sessions, for tests that drive them directly.
  server::Registry& Registry() { return registry_; }
  // The descriptor of the request's image id, or null after answering 404.
  DescriptorRef descriptorForImage(http::Context& c);

 private:
  void registerRoutes(http::Router& router);
  bool requireAdmin(http::Context& c);

  void handleHealth(http::Context& c);
  void handleLease(http::Context& c);
  void handleRegisterDescriptor(http::Context& c);
  void handleCloseTransfer(http::Context& c);
  void handleStop(http::Context& c);
  void StopSequence();
  // Commits every session (Registry::CommitAll) and logs each failure, and with
  // `logEach` each success too. True when any commit failed.
  bool CommitAll(bool logEach);
  void HandleMetrics(http::Context& c);
  void HandleTransferProgress(http::Context& c);
  // Every request, counted for the metrics page around the router.
  void ServeMetered(http::Request& request, http::ResponseWriter& writer);
  // Every request, counted in requestsInFlight_ around ServeMetered.
  void ServeCounted(http::Request& request, http::ResponseWriter& writer);

  // The image routes of a registered transfer get its descriptor (looked up with
  // descriptorForImage) and the scope that counts the request into its progress.
  using TransferHandler = void (Server::*)(http::Context&, const DescriptorRef&, ProgressScope&);
  void handleImageOptions(http::Context& c);
  void handleDownload(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void handleUpload(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void handlePatch(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void handleExtents(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void HandleAllocationExtents(http::Context& c, const DescriptorRef& desc,
                               ProgressScope& progress);
  void HandleDirtyExtents(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void HandleChecksum(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);

  const Config cfg_;
  const std::string version_;
  server::Registry registry_;
  DataBudget dataBudget_;
  DownloadGate downloadGate_;
  Metrics metrics_;
  const std::chrono::system_clock::time_point startedAt_;
  http::Router router_;
  http::Server httpServer_;

  // Stop sequences still running; serving's end waits (briefly) for them, so that
  // every NBD server sees an orderly disconnect before the process exits.
  base::Mutex stopMu_;
  std::condition_variable stopCv_;
  int stopsRunning_ GUARDED_BY(stopMu_) = 0;
  bool shuttingDown_ GUARDED_BY(stopMu_) = false;
  bool commitFailed_ GUARDED_BY(stopMu_) = false;
  // Requests being served, which a Shutdown lets end, and whether one waits for them.
  std::atomic<int64_t> requestsInFlight_{0};
  std::atomic<bool> shutdownStarted_{false};
};

// Answers a request turned away by the data budget: 503, Retry-After, kBusyText.
void AnswerBusy(http::Context& c);

// Answers a failure to get or use a transfer's session: 409 with its text when the
// transfer was closed during the request (ErrTransferClosed), 502 with the NBD error's
// text otherwise.
void AnswerSessionFailure(http::Context& c, const base::Error& err);

// Builds the service. It does not listen; ListenAndServeTLS does.
std::unique_ptr<Server> New(Config cfg, std::string version);

}  // namespace vexlin::server
