#include "internal/server/server.h"

#include <algorithm>
#include <array>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "internal/cert/fingerprint.h"
#include "internal/cert/selfsigned.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"

namespace vexlin::server {
namespace {

// How long the end of serving waits for a stop sequence to finish closing sessions.
constexpr auto kStopWait = std::chrono::seconds(5);
// How long it waits for a Shutdown, which is bounded by its own grace and the commit's
// deadline; this only guards against a wait without end.
constexpr auto kShutdownWait = std::chrono::seconds(60);

Config WithDefaults(Config cfg) {
  if (cfg.MaxReadBytes <= 0) cfg.MaxReadBytes = kDefaultMaxReadBytes;
  if (cfg.nbdConnections <= 0) cfg.nbdConnections = kDefaultnbdConnections;
  cfg.nbdConnections = std::min(cfg.nbdConnections, kMaxnbdConnections);
  if (cfg.dataBudgetBytes <= 0) cfg.dataBudgetBytes = kDefaultDataBudgetBytes;
  if (cfg.downloadsAtOnce <= 0) cfg.downloadsAtOnce = static_cast<int>(DefaultDownloadsAtOnce());
  return cfg;
}

// The SHA-256 digest of `s`; nullopt if it cannot be computed.
std::optional<std::array<unsigned char, 32>> DigestOf(const std::string& s) {
  std::array<unsigned char, 32> md{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != md.size()) {
    return std::nullopt;
  }
  return md;
}

// Compares fixed-size digests without an early exit: the time taken tells neither where
// the first difference lies nor how long the configured token is. A digest that cannot
// be computed refuses.
bool ConstantTimeEqual(const std::string& presented, const std::string& token) {
  const auto a = DigestOf(presented), b = DigestOf(token);
  return a && b && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

}  // namespace

Server::Server(Config c, std::string v)
    : cfg_(WithDefaults(std::move(c))),
      version_(std::move(v)),
      registry_(static_cast<int>(cfg_.nbdConnections)),
      dataBudget_(cfg_.dataBudgetBytes),
      downloadGate_(static_cast<size_t>(cfg_.downloadsAtOnce), kDownloadStallAfter),
      startedAt_(std::chrono::system_clock::now()),
      httpServer_(http::ServerOptions{
          .addr = cfg_.ListenAddr,
          .handler = [this](http::Request& request,
                            http::ResponseWriter& writer) { ServeCounted(request, writer); },
          .conn = cfg_.conn,
          .onListening = cfg_.onListening}) {
  registerRoutes(router_);
}

void AnswerBusy(http::Context& c) {
  c.writer.Header().Set("Retry-After", std::to_string(kDataBudgetRetryAfterSeconds));
  http::Text(c, 503, kBusyText);
}

void AnswerSessionFailure(http::Context& c, const base::Error& err) {
  http::Text(c, err.Is(ErrTransferClosed()) ? 409 : 502, err.Text());
}

std::unique_ptr<Server> New(Config cfg, std::string version) {
  return std::make_unique<Server>(std::move(cfg), std::move(version));
}

void Server::registerRoutes(http::Router& r) {
  auto bind = [this](void (Server::*handler)(http::Context&)) {
    return [this, handler](http::Context& c) { (this->*handler)(c); };
  };
  auto bindTransfer = [this](TransferHandler handler) {
    return [this, handler](http::Context& c) {
      DescriptorRef desc = descriptorForImage(c);
      if (!desc) return;
      ProgressScope progress(*desc->progress, c.writer);
      (this->*handler)(c, desc, progress);
    };
  };
  const std::string image = "/ovirt-engine/api/images/:imageID";
  r.Handle("OPTIONS", image, bind(&Server::handleImageOptions));
  r.Handle("GET", image, bindTransfer(&Server::handleDownload));
  r.Handle("PUT", image, bindTransfer(&Server::handleUpload));
  r.Handle("PATCH", image, bindTransfer(&Server::handlePatch));
  r.Handle("GET", image + "/extents", bindTransfer(&Server::handleExtents));
  r.Handle("GET", image + "/checksum", bindTransfer(&Server::HandleChecksum));
  for (const char* method :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    r.Handle(method, "/internal/agent/health", bind(&Server::handleHealth));
  }
  r.Handle("POST", "/internal/agent/lease", bind(&Server::handleLease));
  r.Handle("POST", "/internal/agent/transfers/:transferID/descriptor",
           bind(&Server::handleRegisterDescriptor));
  r.Handle("POST", "/internal/agent/transfers/:transferID/close",
           bind(&Server::handleCloseTransfer));
  r.Handle("POST", "/internal/agent/stop", bind(&Server::handleStop));
  r.Handle("GET", "/internal/agent/metrics", bind(&Server::HandleMetrics));
  r.Handle("GET", "/internal/agent/transfers/:transferID", bind(&Server::HandleTransferProgress));
}

bool Server::requireAdmin(http::Context& c) {
  // Without a configured token the administrative API accepts nothing.
  bool ok = false;
  if (!cfg_.AdminToken.empty()) {
    std::string presented = c.request.header.Get("X-Vexlin-Admin-Token");
    if (presented.empty()) presented = c.request.QueryValue("admin_token");
    ok = !presented.empty() && ConstantTimeEqual(presented, cfg_.AdminToken);
  }
  if (!ok) http::Text(c, 401, "unauthorized");
  return ok;
}

DescriptorRef Server::descriptorForImage(http::Context& c) {
  DescriptorRef desc = registry_.descriptorForTransfer(c.Param("imageID"));
  if (!desc) http::Text(c, 404, "transfer descriptor not found");
  return desc;
}

void Server::handleHealth(http::Context& c) {
  if (!requireAdmin(c)) return;
  const int64_t active = registry_.Count().sessions;
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(startedAt_.time_since_epoch()).count();
  http::JSON(c, 200,
             json::Object{{"active_transfers", active},
                          {"host_uuid", cfg_.HealthHostUUID},
                          {"started_at", static_cast<int64_t>(started)},
                          {"status", "ok"},
                          {"version", version_}});
}

base::Error Server::ListenAndServeTLS() {
  log::Printf("vexlin %s listening on %s", version_.c_str(), cfg_.ListenAddr.c_str());
  base::Error err;
  if (cfg_.PlainHTTP) {
    err = httpServer_.ListenAndServe();
  } else if (!cfg_.TLSCertFile.empty() && !cfg_.TLSKeyFile.empty()) {
    err = httpServer_.ListenAndServeTLS(cfg_.TLSCertFile, cfg_.TLSKeyFile);
  } else {
    cert::Credential credential;
    if (base::Error cause = cert::GenerateRuntimeSelfSigned(&credential, cfg_.ListenAddr)) {
      return base::Error::Wrap("generate self-signed TLS certificate: " + cause.Text(), cause);
    }
    // What a client pins (vexlin-transfer --pin-sha256) to trust this certificate.
    log::Printf("certificate sha256=%s",
                cert::Sha256Fingerprint(credential.certificate.get()).c_str());
    httpServer_.SetTLSConfig(
        http::TLSConfig{credential.certificate, credential.privateKey, TLS1_2_VERSION});
    err = httpServer_.ListenAndServeTLS("", "");
  }
  if (err.Is(http::ErrServerClosed())) {
    base::UniqueLock lock(stopMu_);
    stopCv_.wait_for(lock.Native(), shuttingDown_ ? kShutdownWait : kStopWait,
                     [this]() REQUIRES(stopMu_) { return stopsRunning_ == 0; });
  }
  return err;
}

void Server::ServeCounted(http::Request& request, http::ResponseWriter& writer) {
  requestsInFlight_.fetch_add(1, std::memory_order_relaxed);
  struct Served {
    Server& s;
    ~Served() {
      // Only a Shutdown waits for the count to reach zero; it looks at it under stopMu_.
      // Sequentially consistent, as the Shutdown's store and load are: one of the two
      // sees the other's change, so no wake-up is lost.
      if (s.requestsInFlight_.fetch_sub(1) == 1 && s.shutdownStarted_.load()) {
        base::MutexLock lock(s.stopMu_);
        s.stopCv_.notify_all();
      }
    }
  } served{*this};
  ServeMetered(request, writer);
}

bool Server::ShuttingDown() {
  base::MutexLock lock(stopMu_);
  return shuttingDown_;
}

bool Server::CommitFailed() {
  base::MutexLock lock(stopMu_);
  return commitFailed_;
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  {
    base::MutexLock lock(stopMu_);
    shuttingDown_ = true;
    ++stopsRunning_;
  }
  shutdownStarted_.store(true);
  httpServer_.Drain();
  {
    // A handler's return is not the end of its answer: an HTTP/1.1 answer goes out after
    // it, and the connection closes only then (Drain), so those connections are waited
    // for too. The count of HTTP/1.1 connections changes without a signal: look again
    // every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    base::UniqueLock lock(stopMu_);
    while (std::chrono::steady_clock::now() < deadline &&
           (requestsInFlight_.load() > 0 || httpServer_.Connections().http1 > 0)) {
      stopCv_.wait_for(lock.Native(), std::chrono::milliseconds(10));
    }
  }
  httpServer_.Close();
  const bool failed = CommitAll(/*logEach=*/true);
  base::MutexLock lock(stopMu_);
  commitFailed_ = commitFailed_ || failed;
  --stopsRunning_;
  stopCv_.notify_all();
}

}  // namespace vexlin::server
