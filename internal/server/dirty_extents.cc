// The blocks changed since the transfer's dirty bitmap began (extents?context=dirty), as
// the NBD server reports the bitmap, each with its allocation: what a backup after the
// last one needs to move. Written as it is read, as the allocation answer is
// (runs_answer.h).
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

void AppendDirtyRun(std::string* out, const nbd::DirtyRun& run) {
  // The keys in the order every JSON answer of the agent has them.
  *out += base::Format("{\"dirty\":%s,\"length\":%lld,\"start\":%lld,\"zero\":%s}",
                       run.dirty ? "true" : "false", static_cast<long long>(run.length),
                       static_cast<long long>(run.start), run.zero ? "true" : "false");
}

}  // namespace

void Server::HandleDirtyExtents(http::Context& c, const DescriptorRef& desc,
                                ProgressScope& progress) {
  // What changed is what a backup reads: a transfer that takes writes has nothing to
  // answer for.
  if (!base::EqualFold(desc->Direction, "download")) {
    http::Text(c, 403, "transfer descriptor is not for download");
    return;
  }
  if (desc->dirtyBitmap.empty()) {
    http::Text(c, 400, "transfer has no dirty bitmap");
    return;
  }
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
    return;
  }
  nbd::DirtyReader reader(*session, std::max<int64_t>(desc->Size, 0), desc->dirtyBitmap);
  const auto next = [&](std::string* out, bool* done) {
    nbd::DirtyRun run;
    base::Error err = reader.Next(&run, done);
    if (!err && !*done) AppendDirtyRun(out, run);
    return err;
  };
  const auto read = [&](int64_t count) {
    log::Printf("extents transfer=%s size=%lld count=%lld context=dirty", desc->TransferID.c_str(),
                static_cast<long long>(desc->Size), static_cast<long long>(count));
  };
  const RunsAnswer answer = WriteRunsAnswer(c, progress, next, read);
  if (answer.end == RunsAnswer::End::kFailed) {
    // A server that does not export the bitmap keeps its connection: the allocation,
    // the checksum and the reads of the transfer still work.
    if (!answer.err.Is(nbd::ErrNotExported())) {
      registry_.discardSession(desc->TransferID, session);
    }
    log::Printf("extents failed transfer=%s context=dirty: %s", desc->TransferID.c_str(),
                answer.err.Text().c_str());
    if (!answer.sent) AnswerSessionFailure(c, registry_.RequestFailure(*desc, answer.err));
  }
}

}  // namespace vexlin::server
