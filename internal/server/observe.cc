// What lets operators watch the agent: the metrics page, each transfer's progress, and
// the counting of every request for the page.
#include "internal/http/respond.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// Counts one request for the metrics page from its start to its end, however it ends.
class MeteredRequest {
 public:
  // Keeps references to the request and writer and reads them only at the end, so both must
  // outlive this object.
  MeteredRequest(Metrics& metrics, const http::Request& request, const http::ResponseWriter& writer)
      : metrics_(metrics),
        request_(request),
        writer_(writer),
        start_(std::chrono::steady_clock::now()) {
    metrics_.RequestStarted();
  }
  // Runs on a normal return and when an exception unwinds the stack, so the in-flight gauge always
  // comes down again. The status is read here because it is known only once the handler is done; 0
  // is passed on as it is.
  ~MeteredRequest() {
    metrics_.RequestDone(request_.path, request_.method, writer_.Status(),
                         std::chrono::steady_clock::now() - start_);
  }
  MeteredRequest(const MeteredRequest&) = delete;
  MeteredRequest& operator=(const MeteredRequest&) = delete;

 private:
  Metrics& metrics_;
  const http::Request& request_;
  const http::ResponseWriter& writer_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

void Server::ServeMetered(http::Request& request, http::ResponseWriter& writer) {
  // Must be declared before the router call, so that it is destroyed after it. While a handler
  // runs, its request is already in flight but not yet in the request totals.
  MeteredRequest metered(metrics_, request, writer);
  router_.ServeHTTP(request, writer);
}

void Server::HandleMetrics(http::Context& c) {
  if (!requireAdmin(c)) return;
  ServingFigures figures;
  // One call supplies both the transfer and the session figure.
  const Registry::Counts counts = registry_.Count();
  figures.transfers = counts.transfers;
  figures.sessions = counts.sessions;
  const http::Server::ConnectionCounts conns = httpServer_.Connections();
  figures.http1Conns = conns.http1;
  figures.http2Conns = conns.http2;
  figures.budgetInUse = dataBudget_.InUse();
  figures.budgetCapacity = dataBudget_.Capacity();
  figures.budgetRefusals = dataBudget_.Refusals();
  figures.downloadsCounted = static_cast<int64_t>(downloadGate_.Counted());
  figures.downloadsWaiting = static_cast<int64_t>(downloadGate_.Waiting());
  // Converted to seconds as a double, which keeps the fraction.
  figures.startTime = std::chrono::duration<double>(startedAt_.time_since_epoch()).count();
  // Text keeps a content type set before it.
  c.writer.Header().Set("Content-Type", kMetricsContentType);
  http::Text(c, 200, metrics_.Page(figures));
}

void Server::HandleTransferProgress(http::Context& c) {
  if (!requireAdmin(c)) return;
  const std::string transferID = c.Param("transferID");
  DescriptorRef desc = registry_.descriptorForTransfer(transferID);
  // Must come before `desc` is used below: an unknown transfer has no descriptor to read.
  if (!desc) {
    http::Text(c, 404, "transfer descriptor not found");
    return;
  }
  // Taken once, before the answer is built. The connection count and session state are asked of
  // the registry afterwards by identifier, so they may show a slightly later moment than these
  // figures.
  const TransferProgress::Figures p = desc->progress->Get();
  http::JSON(c, 200,
             json::Object{{"bytes_read", p.bytesRead},
                          {"bytes_written", p.bytesWritten},
                          {"direction", desc->Direction},
                          {"last_activity_at", p.lastActivity},
                          {"nbd_connections", registry_.ConnectionsOpen(transferID)},
                          {"requests_failed", p.requestsFailed},
                          {"requests_served", p.requestsServed},
                          {"session_open", registry_.SessionOpen(transferID)},
                          {"size", desc->Size},
                          {"transfer_id", desc->TransferID}});
}

}  // namespace vexlin::server
