/*
 * Counts HTTP requests, transfer durations, upload retries and checksum bytes, and renders them
 * with live server figures as Prometheus text. A finished request's path is cut into segments,
 * mapped to a route group and then to an index, and its method likewise; the two indexes and the
 * status select one counter. That counter comes from a small table of kept pointers, or from the
 * locked lookup that fills the table. Figures owned elsewhere are not stored here: each page
 * builds fresh families for them and appends these to what the registry collects. The label arrays
 * and index constants must stay in step, because indexes are the only link between them.
 */
#include "internal/server/metrics.h"

#include <array>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "internal/nbd/stats.h"
#include "internal/server/process_stats.h"

namespace vexlin::server {
namespace {

// Upper bounds of the download and upload duration buckets, in seconds: from a small
// range on a fast server to a large image behind a slow link.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Built once, on the first call. The bounds must stay in ascending order, as a histogram puts a
  // value in the first bucket whose bound is not below it: 0.3 s lands under 0.5, and anything
  // over 120 s in the implicit infinite bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
  return kBuckets;
}

// A client's method as a label: the methods HTTP defines, anything else "other", so
// that no client can make the page grow. Indexed by RequestCounters::MethodIndex.
constexpr std::array<std::string_view, RequestCounters::kMethods> kMethodLabels = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE", "other"};
// Positions in kMethodLabels, used by RequestDone to tell downloads from uploads; reordering the
// labels means changing these too.
constexpr size_t kGetIndex = 0;
constexpr size_t kPutIndex = 3;

// The route groups, indexed by RequestCounters::GroupIndex.
constexpr std::array<std::string_view, RequestCounters::kGroups> kGroupLabels = {
    "image", "extents",  "checksum", "health",  "lease", "descriptor",
    "close", "progress", "stop",     "metrics", "other"};
// Position of "image" in kGroupLabels; RequestDone times requests of this group only.
constexpr size_t kImageIndex = 0;

// The segments of a path, up to the six that any route has (a longer path is no route):
// `count` says how many there are, and more than six when there are more.
struct Segments {
  static constexpr size_t kKept = 6;
  // Views into the caller's path, valid only as long as its characters are. Entries past the last
  // segment stay empty.
  std::array<std::string_view, kKept> s;
  // May exceed the size of `s`, so it must not serve as a bound for indexing it.
  size_t count = 0;
};

Segments SegmentsOf(std::string_view path) {
  Segments out;
  auto add = [&](std::string_view segment) {
    // Segments past the sixth are counted but not stored, so a path of seven gives 7 and cannot
    // pass for a shorter route.
    if (out.count < Segments::kKept) out.s[out.count] = segment;
    ++out.count;
  };
  // Only one leading slash is dropped: "/" and "" both give no segments, while "//a" gives an
  // empty one and then "a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // On the last segment `slash` is npos, and substr then takes all that is left.
    add(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // Without this, "/internal/agent/health/" would count three segments and pass for the health
    // route; the empty one makes it four.
    if (path.empty()) add({});  // a trailing slash: no route takes it
  }
  return out;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  return {std::move(name), std::move(help), type, {}};
}

// The value goes into the member that matches the family's type, since the serializer reads only
// that one. Anything but a counter is stored as a gauge, so other types need a branch of their own
// here.
void AddValue(prometheus::MetricFamily& family, double value,
              std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (family.type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  family.metric.push_back(std::move(m));
}

// A figure of one value without labels: a row of the page's tables below.
struct Single {
  const char* name;
  const char* help;
  prometheus::MetricType type;
  double value;
};

void AddSingles(std::vector<prometheus::MetricFamily>& out, std::initializer_list<Single> rows) {
  for (const Single& row : rows) {
    prometheus::MetricFamily f = Family(row.name, row.help, row.type);
    AddValue(f, row.value);
    out.push_back(std::move(f));
  }
}

// What the page reads at the moment it is asked for.
std::vector<prometheus::MetricFamily> ReadFigures(const ServingFigures& figures) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // Prometheus values are doubles; integers up to 2^53 convert exactly, larger ones are rounded.
  auto d = [](int64_t v) { return static_cast<double>(v); };

  prometheus::MetricFamily conns =
      Family("vexlin_http_connections", "Client connections being served, by protocol.",
             MetricType::Gauge);
  // Both protocols go into one family, told apart by label, so the page carries the name and help
  // once.
  AddValue(conns, d(figures.http1Conns), {{"protocol", "http/1.1"}});
  AddValue(conns, d(figures.http2Conns), {{"protocol", "h2"}});
  out.push_back(std::move(conns));
  // Read once and used for every NBD row below, including the dial counts near the end, so that
  // they all come from the same call.
  const nbd::NbdStats nbdStats = nbd::GetNbdStats();
  AddSingles(
      out,
      {
          {"vexlin_transfers", "Registered transfers.", MetricType::Gauge, d(figures.transfers)},
          {"vexlin_nbd_sessions", "Cached NBD sessions, at most one per transfer.",
           MetricType::Gauge, d(figures.sessions)},
          {"vexlin_nbd_connections",
           "NBD connections open, those of sessions being dropped or committed included (a "
           "session holds several where its server offers multi-conn).",
           MetricType::Gauge, d(nbdStats.connectionsOpen)},
          {"vexlin_data_budget_bytes_in_use", "Bytes of download and upload buffers held now.",
           MetricType::Gauge, d(figures.budgetInUse)},
          {"vexlin_data_budget_capacity_bytes",
           "The most bytes of download and upload buffers held at once.", MetricType::Gauge,
           d(figures.budgetCapacity)},
          {"vexlin_data_budget_refusals_total",
           "Requests answered 503 because the data budget was spent.", MetricType::Counter,
           d(figures.budgetRefusals)},
          {"vexlin_downloads_reading",
           "Downloads reading at full pace, counted against the download gate.", MetricType::Gauge,
           d(figures.downloadsCounted)},
          {"vexlin_downloads_waiting", "Downloads waiting their turn at the download gate.",
           MetricType::Gauge, d(figures.downloadsWaiting)},
          {"vexlin_nbd_read_bytes_total", "Bytes read from NBD servers.", MetricType::Counter,
           d(nbdStats.bytesRead)},
          {"vexlin_nbd_written_bytes_total", "Bytes written to NBD servers.", MetricType::Counter,
           d(nbdStats.bytesWritten)},
      });
  prometheus::MetricFamily ops =
      Family("vexlin_nbd_operations_total",
             "NBD operations by kind: a read piece, an upload's write, a zeroed range, a flush.",
             MetricType::Counter);
  prometheus::MetricFamily failures =
      Family("vexlin_nbd_operation_failures_total", "NBD operations that failed, by kind.",
             MetricType::Counter);
  // Every kind gets a sample in both families, even at zero, and under the same label, so failures
  // can be divided by totals kind by kind.
  for (size_t i = 0; i < nbd::kOperationCount; ++i) {
    const std::string op = nbd::OperationName(static_cast<nbd::Operation>(i));
    AddValue(ops, d(nbdStats.operations[i].total), {{"operation", op}});
    AddValue(failures, d(nbdStats.operations[i].failed), {{"operation", op}});
  }
  // Moved out only after the loop, as both families are filled side by side in it.
  out.push_back(std::move(ops));
  out.push_back(std::move(failures));

  const ProcessStats p = ReadProcessStats();
  AddSingles(
      out,
      {
          {"vexlin_nbd_dials_total", "Connections dialled to NBD servers.", MetricType::Counter,
           d(nbdStats.dials)},
          {"vexlin_nbd_dial_failures_total", "Dials that failed or were given up.",
           MetricType::Counter, d(nbdStats.dialsFailed)},
          {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           MetricType::Counter, p.cpuSeconds},
          {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
           d(p.residentBytes)},
          {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
           d(p.virtualBytes)},
          {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, d(p.openFds)},
          {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
           d(p.maxFds)},
          {"process_threads", "Number of OS threads in the process.", MetricType::Gauge,
           d(p.threads)},
          {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
           MetricType::Gauge, figures.startTime},
      });
  return out;
}

}  // namespace

// Returns string literals, so the answer outlives `path`. Each literal must also stand in
// kGroupLabels, or GroupIndex would count the route as "other". Identifiers in the path are never
// compared or returned, which keeps the label's values few.
std::string_view RouteGroupOf(std::string_view path) {
  const Segments segments = SegmentsOf(path);
  const auto& s = segments.s;
  const size_t n = segments.count;
  // The length is tested before the segments are compared. s[3], the image's own part, is left
  // unchecked: any value there gives the same group.
  if (n >= 4 && s[0] == "ovirt-engine" && s[1] == "api" && s[2] == "images") {
    if (n == 4) return "image";
    if (n == 5 && s[4] == "extents") return "extents";
    if (n == 5 && s[4] == "checksum") return "checksum";
    return "other";
  }
  if (n < 3 || s[0] != "internal" || s[1] != "agent") return "other";
  if (n == 3) {
    // These names are both the path's last segment and the group's label.
    for (std::string_view group : {"health", "lease", "stop", "metrics"}) {
      if (s[2] == group) return group;
    }
    return "other";
  }
  if (s[2] != "transfers") return "other";
  if (n == 4) return "progress";
  if (n == 5 && s[4] == "descriptor") return "descriptor";
  if (n == 5 && s[4] == "close") return "close";
  return "other";
}

size_t RequestCounters::GroupIndex(std::string_view group) {
  for (size_t i = 0; i < kGroupLabels.size(); ++i) {
    if (kGroupLabels[i] == group) return i;
  }
  // An unknown group falls to the last index, so "other" must stay last in kGroupLabels.
  return kGroups - 1;
}

size_t RequestCounters::MethodIndex(std::string_view method) {
  // The last label is left out of the search because the fallback returns its index anyway. The
  // comparison is case-sensitive: "get" counts as "other".
  for (size_t i = 0; i + 1 < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == method) return i;
  }
  return kMethods - 1;
}

// `status` must not be 0, which marks a free slot whose counter is still null; RequestDone turns 0
// into 200 beforehand. The acquire load pairs with the release store in Lookup, so a thread that
// sees a status also sees its counter pointer.
prometheus::Counter& RequestCounters::For(size_t group, size_t method, int status) {
  for (const Kept& k : kept_[group][method]) {
    const int s = k.status.load(std::memory_order_acquire);
    if (s == status) return *k.counter;
    // Slots are filled from the front and never emptied, so the first free one ends the search.
    if (s == 0) break;  // kept in order: none further on either
  }
  return Lookup(group, method, status);
}

// Searches again under the lock, because another thread may have filled a slot since For looked;
// without that, one status could take two slots. Relaxed loads are enough here, as the mutex
// orders the writes of the other fillers.
prometheus::Counter& RequestCounters::Lookup(size_t group, size_t method, int status) {
  std::lock_guard lock(fillMu_);
  Kept* free = nullptr;
  for (Kept& k : kept_[group][method]) {
    const int s = k.status.load(std::memory_order_relaxed);
    if (s == status) return *k.counter;  // kept by another request meanwhile
    if (s == 0) {
      free = &k;
      break;
    }
  }
  // The family returns the existing counter when these labels were added before, so repeated calls
  // for a status that has no slot still count in one place.
  prometheus::Counter& counter = family_.Add({{"group", std::string(kGroupLabels[group])},
                                              {"method", std::string(kMethodLabels[method])},
                                              {"status", std::to_string(status)}});
  // With all eight slots taken, the counter is returned without being kept, and a ninth status
  // takes this path on each request.
  if (free != nullptr) {
    free->counter = &counter;
    // Stored last: a reader in For that matches the status uses the pointer at once, without the
    // lock.
    free->status.store(status, std::memory_order_release);
  }
  return counter;
}

// Members are initialised in the order the class declares them, so registry_ must stay first
// there: the families register in it, and the references kept here point into what it owns. Adding
// a metric with empty labels creates it at once, so it shows as 0 before its first event.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("vexlin_http_requests_total")
                    .Help("HTTP requests answered, by route group, method and status.")
                    .Register(*registry_)),
      inFlight_(prometheus::BuildGauge()
                    .Name("vexlin_http_requests_in_flight")
                    .Help("HTTP requests being handled now.")
                    .Register(*registry_)
                    .Add({})),
      durations_(prometheus::BuildHistogram()
                     .Name("vexlin_http_transfer_duration_seconds")
                     .Help("How long image downloads (GET) and uploads (PUT) took, from the "
                           "request's head to the answer's end.")
                     .Register(*registry_)),
      downloadSeconds_(durations_.Add({{"operation", "download"}}, DurationBuckets())),
      uploadSeconds_(durations_.Add({{"operation", "upload"}}, DurationBuckets())),
      uploadRetries_(prometheus::BuildCounter()
                         .Name("vexlin_upload_retries_total")
                         .Help("Uploads written again from their start on a new NBD "
                               "connection after a failed attempt.")
                         .Register(*registry_)
                         .Add({})),
      checksumRequests_(
          prometheus::BuildCounter()
              .Name("vexlin_checksum_requests_total")
              .Help("Checksum requests of registered transfers, whatever their answer.")
              .Register(*registry_)
              .Add({})),
      checksumReadBytes_(prometheus::BuildCounter()
                             .Name("vexlin_checksum_read_bytes_total")
                             .Help("Image bytes read and hashed by answered checksums.")
                             .Register(*registry_)
                             .Add({})),
      checksumSkippedBytes_(prometheus::BuildCounter()
                                .Name("vexlin_checksum_skipped_bytes_total")
                                .Help("Image bytes answered checksums hashed as zeros without "
                                      "reading them, as the NBD server reported them zero.")
                                .Register(*registry_)
                                .Add({})) {}

void Metrics::RequestStarted() { inFlight_.Increment(); }

// Each call must follow one RequestStarted, or the gauge drifts.
void Metrics::RequestDone(std::string_view path, std::string_view method, int status,
                          std::chrono::steady_clock::duration elapsed) {
  inFlight_.Decrement();
  const size_t group = RequestCounters::GroupIndex(RouteGroupOf(path));
  const size_t methodIndex = RequestCounters::MethodIndex(method);
  requests_.For(group, methodIndex, status == 0 ? 200 : status).Increment();
  // Requests for extents or checksums are counted above but not timed.
  if (group != kImageIndex) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The status is not looked at, so a GET answered 404 is timed as well. An elapsed 1500 ms is
  // observed as 1.5 and falls in the 2.5 s bucket.
  if (methodIndex == kGetIndex) downloadSeconds_.Observe(seconds);
  if (methodIndex == kPutIndex) uploadSeconds_.Observe(seconds);
}

void Metrics::UploadRetried() { uploadRetries_.Increment(); }

void Metrics::ChecksumRequested() { checksumRequests_.Increment(); }

void Metrics::ChecksumAnswered(int64_t read, int64_t skipped) {
  checksumReadBytes_.Increment(static_cast<double>(read));
  checksumSkippedBytes_.Increment(static_cast<double>(skipped));
}

// Registry metrics come first, then the live figures. The two lists are joined without a check for
// duplicates, so a name used in ReadFigures must not be registered in the constructor too.
std::string Metrics::Page(const ServingFigures& figures) const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // The loop keeps the returned vector alive until it ends, so its elements can be moved from.
  for (prometheus::MetricFamily& f : ReadFigures(figures)) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace vexlin::server
