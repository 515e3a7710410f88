/*
 * Checks how paths map to route groups and that request counters stay exact under concurrent use.
 * The first test runs a table of paths through RouteGroupOf. The second has several threads count
 * the same label sets through RequestCounters, then reads the totals back from the family itself,
 * so that a count lost or put under wrong labels shows up.
 */
#include "internal/server/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <string>
#include <thread>
#include <vector>

namespace vexlin::server {
namespace {

TEST(RouteGroupOf, NamesEachRouteAndNothingElse) {
  // Near misses stand beside the routes: a trailing slash, a missing identifier, one segment too
  // many.
  const std::pair<const char*, const char*> cases[] = {
      {"/ovirt-engine/api/images/abc", "image"},
      {"/ovirt-engine/api/images/abc/extents", "extents"},
      {"/ovirt-engine/api/images/abc/checksum", "checksum"},
      {"/ovirt-engine/api/images/abc/", "other"},
      {"/ovirt-engine/api/images", "other"},
      {"/ovirt-engine/api/images/abc/extents/x", "other"},
      {"/internal/agent/health", "health"},
      {"/internal/agent/health/", "other"},
      {"/internal/agent/lease", "lease"},
      {"/internal/agent/stop", "stop"},
      {"/internal/agent/metrics", "metrics"},
      {"/internal/agent/transfers/t1", "progress"},
      {"/internal/agent/transfers/t1/descriptor", "descriptor"},
      {"/internal/agent/transfers/t1/close", "close"},
      {"/internal/agent/transfers/t1/open", "other"},
      {"/internal/agent/transfers", "other"},
      {"/internal/agent", "other"},
      {"/", "other"},
      {"", "other"},
  };
  for (const auto& [path, group] : cases) EXPECT_EQ(RouteGroupOf(path), group) << path;
}

// A request counts on the family's counter of its group, method and status, whether its
// status is one of those kept or one past them, and whichever thread comes first; a
// method HTTP does not define counts as "other".
TEST(RequestCounters, EachRequestCountsOnItsLabels) {
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter().Name("requests_total").Help("h").Register(registry);
  RequestCounters counters(family);
  struct Case {
    const char* group;
    const char* method;
    const char* methodLabel;
  };
  // "BREW" covers the method fallback, and the group "other" covers the last row of the table.
  const Case cases[] = {
      {"image", "GET", "GET"}, {"health", "BREW", "other"}, {"other", "PUT", "PUT"}};
  // More statuses than a group and method keep.
  const int statuses[] = {200, 206, 400, 401, 403, 404, 416, 500, 502, 503, 504};
  // Keeps the test meaningful if kStatusesKept grows: with 11 statuses and 8 slots, three go
  // through the locked lookup every time.
  static_assert(std::size(statuses) > RequestCounters::kStatusesKept);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads start on the same empty slots, so they compete to fill them. Capturing by
    // reference is fine because the threads are joined before the captured locals go away.
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (const Case& k : cases) {
          for (int status : statuses) {
            counters
                .For(RequestCounters::GroupIndex(k.group), RequestCounters::MethodIndex(k.method),
                     status)
                .Increment();
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Case& k : cases) {
    for (int status : statuses) {
      SCOPED_TRACE(std::string(k.group) + " " + k.method + " " + std::to_string(status));
      // Adding labels that exist returns their counter; if the requests had used other labels,
      // this would be a new one at 0.
      const prometheus::Counter& c = family.Add(
          {{"group", k.group}, {"method", k.methodLabel}, {"status", std::to_string(status)}});
      // 4 threads times 50 rounds: 200 for each label set.
      EXPECT_EQ(c.Value(), kThreads * kRounds);
    }
  }
}

}  // namespace
}  // namespace vexlin::server
