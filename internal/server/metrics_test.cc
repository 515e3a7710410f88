#include "internal/server/metrics.h"

#include <gtest/gtest.h>

namespace vexlin::server {
namespace {

TEST(RouteGroupOf, NamesEachRouteAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ovirt-engine/api/images/abc", "image"},
      {"/ovirt-engine/api/images/abc/extents", "extents"},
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

}  // namespace
}  // namespace vexlin::server
