// The transfer service: one Server per process. It owns the router and its routes,
// the HTTP server, the registry of transfer descriptors and the per-transfer NBD
// session cache.
//
// Locks, always in this order: sessionMu (the maps; held only while they are read or
// changed, never across a dial or any other wait on an NBD server), then a Session's
// own lock, then its connection's mutex. A dial runs outside every lock; requests of
// the transfer being dialled wait for it (on sessionMu's condition) and share its
// outcome, while everyone else goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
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
#include "internal/server/metrics.h"
#include "internal/server/progress.h"
#include "internal/server/ranges.h"

namespace vexlin::server {

using DescriptorRef = std::shared_ptr<const TransferDescriptor>;
using SessionRef = std::shared_ptr<nbd::Session>;

class Server {
 public:
  Server(Config cfg, std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes the banner line, picks the serving mode and serves until the HTTP server is
  // closed or fails. Always returns an error ("http: Server closed" after a stop).
  base::Error ListenAndServeTLS();

  // The router, for tests that drive handlers without a socket.
  const http::Router& Router() const { return router_; }

  // Registry and session cache.
  DescriptorRef descriptorForTransfer(const std::string& transferID);
  // The descriptor of the request's image id, or null after answering 404.
  DescriptorRef descriptorForImage(http::Context& c);
  // A live session for the transfer, dialled when none is cached; the dial's error
  // unchanged otherwise.
  base::Error getSession(const TransferDescriptor& desc, SessionRef* out);
  // Forgets `failed` if it is still the transfer's cached session, then aborts it.
  void discardSession(const std::string& transferID, const SessionRef& failed);
  // Forgets the transfer, then flushes and closes its session, if any, within
  // nbd::closeTimeout. Returns the flush's error when there was a session that could
  // not be flushed; the transfer is forgotten and its connection closed all the same.
  base::Error closeTransfer(const std::string& transferID);

 private:
  void registerRoutes(http::Router& router);
  bool requireAdmin(http::Context& c);

  void handleHealth(http::Context& c);
  void handleLease(http::Context& c);
  void handleRegisterDescriptor(http::Context& c);
  void handleCloseTransfer(http::Context& c);
  void handleStop(http::Context& c);
  void StopSequence();
  void HandleMetrics(http::Context& c);
  void HandleTransferProgress(http::Context& c);
  // Every request, counted for the metrics page around the router.
  void ServeMetered(http::Request& request, http::ResponseWriter& writer);

  // The image routes of a registered transfer get its descriptor (looked up with
  // descriptorForImage) and the scope that counts the request into its progress.
  using TransferHandler = void (Server::*)(http::Context&, const DescriptorRef&, ProgressScope&);
  void handleImageOptions(http::Context& c);
  void handleDownload(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void handleUpload(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  std::pair<int64_t, base::Error> writeUploadWithRetry(const TransferDescriptor& desc,
                                                       int64_t offset,
                                                       const std::vector<nbd::HeldBytes>& body,
                                                       size_t length);
  void handlePatch(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);
  void handleExtents(http::Context& c, const DescriptorRef& desc, ProgressScope& progress);

  // A dial in progress for one transfer. Its fields but `cancelled` are guarded by
  // sessionMu; `finished` is signalled, under it, when `done` becomes true.
  struct PendingDial {
    std::atomic<bool> cancelled{false};  // the transfer was closed, or the agent stops
    bool done = false;
    base::Error err;
    SessionRef session;
    std::condition_variable finished;
  };

  const Config cfg_;
  const std::string version_;
  base::Mutex sessionMu;
  std::map<std::string, DescriptorRef> descriptors GUARDED_BY(sessionMu);
  std::map<std::string, SessionRef> sessions GUARDED_BY(sessionMu);
  std::map<std::string, std::shared_ptr<PendingDial>> dials_ GUARDED_BY(sessionMu);
  DataBudget dataBudget_;
  Metrics metrics_;
  const std::chrono::system_clock::time_point startedAt_;
  http::Router router_;
  http::Server httpServer_;

  // Stop sequences still running; serving's end waits (briefly) for them, so that
  // every NBD server sees an orderly disconnect before the process exits.
  base::Mutex stopMu_;
  std::condition_variable stopCv_;
  int stopsRunning_ GUARDED_BY(stopMu_) = 0;
};

// Answers a request turned away by the data budget: 503, Retry-After, kBusyText.
void AnswerBusy(http::Context& c);

// Builds the service. It does not listen; ListenAndServeTLS does.
std::unique_ptr<Server> New(Config cfg, std::string version);

}  // namespace vexlin::server
