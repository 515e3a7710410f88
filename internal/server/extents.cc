// The image's extents, as registered or as one extent covering the whole image.
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/server/server.h"

namespace vexlin::server {

void Server::handleExtents(http::Context& c, const DescriptorRef& desc, ProgressScope& progress) {
  // Asked for, the NBD server's allocation or its dirty bitmap; otherwise what was
  // registered.
  const std::string context = c.request.QueryValue("context");
  if (context == "allocation") {
    HandleAllocationExtents(c, desc, progress);
    return;
  }
  if (context == "dirty") {
    HandleDirtyExtents(c, desc, progress);
    return;
  }
  json::Array list(desc->Extents.begin(), desc->Extents.end());
  if (list.empty() && desc->Size > 0) {
    list.push_back(json::Object{
        {"start", int64_t{0}}, {"length", desc->Size}, {"dirty", true}, {"zero", false}});
  }
  log::Printf("extents transfer=%s size=%lld count=%zu", desc->TransferID.c_str(),
              static_cast<long long>(desc->Size), list.size());
  http::JSON(c, 200, std::move(list));
}

}  // namespace vexlin::server
