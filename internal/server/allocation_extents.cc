// The image's extents as its NBD server reports its allocation (extents?context=
// allocation), written as they are read: memory stays bounded however fragmented the
// image is.
#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/nbd/block_status.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// The answer goes out in writes of about this size. An answer that fits in one goes
// with its exact length, and a failure of the server before it went is an error answer.
constexpr size_t kAllocationAnswerChunk = 64 * 1024;

void AppendRun(std::string* out, const nbd::AllocationRun& run) {
  // The keys in the order every JSON answer of the agent has them.
  *out += base::Format("{\"length\":%lld,\"start\":%lld,\"zero\":%s}",
                       static_cast<long long>(run.length), static_cast<long long>(run.start),
                       run.zero ? "true" : "false");
}

}  // namespace

void Server::HandleAllocationExtents(http::Context& c, const DescriptorRef& desc,
                                     ProgressScope& progress) {
  const int64_t size = std::max<int64_t>(desc->Size, 0);
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
    return;
  }
  nbd::AllocationReader reader(*session, size);
  std::string out = "[";
  int64_t count = 0;
  bool sent = false;  // some of the answer went out
  base::Error err;
  for (;;) {
    nbd::AllocationRun run;
    bool done = false;
    if ((err = reader.Next(&run, &done))) break;
    if (done) break;
    if (count++ > 0) out += ',';
    AppendRun(&out, run);
    if (out.size() >= kAllocationAnswerChunk) {
      if (!sent) {
        c.writer.Header().Set("Content-Type", "application/json; charset=utf-8");
        c.writer.WriteHeader(200);
      }
      sent = true;
      if (base::Error werr = c.writer.Write(out.data(), out.size())) {
        progress.Failed();
        c.writer.Cut();
        return;  // the client went away; the NBD connection stays for the transfer's others
      }
      out.clear();
    }
  }
  if (err) {
    registry_.discardSession(desc->TransferID, session);
    log::Printf("extents failed transfer=%s context=allocation: %s", desc->TransferID.c_str(),
                err.Text().c_str());
    if (!sent) {
      AnswerSessionFailure(c, registry_.RequestFailure(*desc, err));
      return;
    }
    // The head is gone: the answer is cut, so that the client meets a transport failure
    // rather than a well-framed body it might take for the whole answer.
    progress.Failed();
    c.writer.Cut();
    return;
  }
  out += ']';
  log::Printf("extents transfer=%s size=%lld count=%lld context=allocation",
              desc->TransferID.c_str(), static_cast<long long>(desc->Size),
              static_cast<long long>(count));
  if (!sent) {
    c.writer.Header().Set("Content-Type", "application/json; charset=utf-8");
    c.writer.Header().Set("Content-Length", std::to_string(out.size()));
    c.writer.WriteHeader(200);
  }
  if (c.writer.Write(out.data(), out.size())) progress.Failed();
}

}  // namespace vexlin::server
