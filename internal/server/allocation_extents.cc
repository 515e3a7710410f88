// The image's extents as its NBD server reports its allocation (extents?context=
// allocation), written as they are read (runs_answer.h).
#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/nbd/block_status.h"
#include "internal/server/runs_answer.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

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
  const auto next = [&](std::string* out, bool* done) {
    nbd::AllocationRun run;
    base::Error err = reader.Next(&run, done);
    if (!err && !*done) AppendRun(out, run);
    return err;
  };
  const auto read = [&](int64_t count) {
    log::Printf("extents transfer=%s size=%lld count=%lld context=allocation",
                desc->TransferID.c_str(), static_cast<long long>(desc->Size),
                static_cast<long long>(count));
  };
  const RunsAnswer answer = WriteRunsAnswer(c, progress, next, read);
  if (answer.end == RunsAnswer::End::kFailed) {
    registry_.discardSession(desc->TransferID, session);
    log::Printf("extents failed transfer=%s context=allocation: %s", desc->TransferID.c_str(),
                answer.err.Text().c_str());
    if (!answer.sent) AnswerSessionFailure(c, registry_.RequestFailure(*desc, answer.err));
  }
}

}  // namespace vexlin::server
