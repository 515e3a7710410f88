// Metrics: what the agent counts for the metrics page, and the page itself in the
// Prometheus text format. Requests are counted as they end; the rest (NBD figures,
// connections, sessions, the data budget, the process) is read when the page is asked
// for. Counting takes atomics only: a request finds its counter without a lock once its
// route group, method and status have been counted before (RequestCounters).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace vexlin::server {

// The content type of the metrics page.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures the page reads from elsewhere when it is asked for.
struct ServingFigures {
  int64_t transfers = 0;   // registered
  int64_t sessions = 0;    // cached NBD sessions
  int64_t http1Conns = 0;  // client connections, by protocol
  int64_t http2Conns = 0;
  int64_t budgetInUse = 0;  // bytes of the data budget held
  int64_t budgetCapacity = 0;
  int64_t budgetRefusals = 0;    // requests turned away with 503
  int64_t downloadsCounted = 0;  // downloads the gate counts as reading at full pace
  int64_t downloadsWaiting = 0;  // downloads waiting their turn at the gate
  double startTime = 0;          // Unix seconds
};

// The route group of a request path, a label of bounded cardinality: "image",
// "extents", "checksum", "health", "lease", "descriptor", "close", "progress", "stop", "metrics",
// or "other" (no route).
std::string_view RouteGroupOf(std::string_view path);

// The counters of vexlin_http_requests_total by route group, method and status, each
// looked up in the family (which builds a label map and takes the family's lock) the
// first time only: later requests find it with a few atomic loads. A group and method
// keep the first kStatusesKept statuses they answer; the rare further ones go to the
// family each time. Thread-safe.
class RequestCounters {
 public:
  static constexpr size_t kGroups = 11;   // RouteGroupOf's answers
  static constexpr size_t kMethods = 10;  // the methods HTTP defines, and "other"
  static constexpr size_t kStatusesKept = 8;

  explicit RequestCounters(prometheus::Family<prometheus::Counter>& family) : family_(family) {}
  RequestCounters(const RequestCounters&) = delete;
  RequestCounters& operator=(const RequestCounters&) = delete;

  // The counter of one request; `group` and `method` as GroupIndex and MethodIndex give.
  prometheus::Counter& For(size_t group, size_t method, int status);

  // The index of a route group (RouteGroupOf's answer), and a method's (any other
  // method counts as "other").
  static size_t GroupIndex(std::string_view group);
  static size_t MethodIndex(std::string_view method);

 private:
  struct Kept {
    std::atomic<int> status{0};  // 0 while free; set last, once `counter` is in place
    prometheus::Counter* counter = nullptr;
  };
  prometheus::Counter& Lookup(size_t group, size_t method, int status);

  prometheus::Family<prometheus::Counter>& family_;
  std::mutex fillMu_;  // taken by the first request of a status only, to keep its counter
  std::array<std::array<std::array<Kept, kStatusesKept>, kMethods>, kGroups> kept_;
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A request has begun; counted in flight until RequestDone.
  void RequestStarted();
  // A request has ended with `status` (0: none chosen, which the server answers as
  // 200) after `elapsed`.
  void RequestDone(std::string_view path, std::string_view method, int status,
                   std::chrono::steady_clock::duration elapsed);
  // An upload is written again from its start after a failed attempt.
  void UploadRetried();
  // A checksum request has begun; one has been answered, with `read` bytes read and
  // hashed and `skipped` bytes hashed as zeros without a read.
  void ChecksumRequested();
  void ChecksumAnswered(int64_t read, int64_t skipped);

  // The page: every metric, with `figures` and the NBD and process figures as they
  // are now.
  std::string Page(const ServingFigures& figures) const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  RequestCounters requests_;
  prometheus::Gauge& inFlight_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Histogram& downloadSeconds_;
  prometheus::Histogram& uploadSeconds_;
  prometheus::Counter& uploadRetries_;
  prometheus::Counter& checksumRequests_;
  prometheus::Counter& checksumReadBytes_;
  prometheus::Counter& checksumSkippedBytes_;
};

}  // namespace vexlin::server
