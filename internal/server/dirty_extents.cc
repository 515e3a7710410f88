// The blocks changed since the transfer's dirty bitmap began (extents?context=dirty), as
// the NBD server reports the bitmap, each with its allocation: what a backup after the
// last one needs to move. Written as it is read, as the allocation answer is, so that
// memory stays bounded however fragmented the bitmap is.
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
constexpr size_t kDirtyAnswerChunk = 64 * 1024;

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
  if (desc->DirtyBitmap.empty()) {
    http::Text(c, 400, "transfer has no dirty bitmap");
    return;
  }
  const int64_t size = std::max<int64_t>(desc->Size, 0);
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
    return;
  }
  nbd::DirtyReader reader(*session, size, desc->DirtyBitmap);
  std::string out = "[";
  int64_t count = 0;
  bool sent = false;  // some of the answer went out
  base::Error err;
  for (;;) {
    nbd::DirtyRun run;
    bool done = false;
    if ((err = reader.Next(&run, &done))) break;
    if (done) break;
    if (count++ > 0) out += ',';
    AppendDirtyRun(&out, run);
    if (out.size() >= kDirtyAnswerChunk) {
      if (!sent) {
        c.writer.Header().Set("Content-Type", "application/json; charset=utf-8");
        c.writer.WriteHeader(200);
      }
      sent = true;
      if (c.writer.Write(out.data(), out.size())) {
        progress.Failed();
        return;  // the client went away; the connection stays for the transfer's others
      }
      out.clear();
    }
  }
  if (err) {
    // A server that does not export the bitmap keeps its connection: the allocation,
    // the checksum and the reads of the transfer still work.
    if (!err.Is(nbd::ErrNotExported())) registry_.discardSession(desc->TransferID, session);
    log::Printf("extents failed transfer=%s context=dirty: %s", desc->TransferID.c_str(),
                err.Text().c_str());
    if (!sent) {
      AnswerSessionFailure(c, registry_.RequestFailure(*desc, err));
      return;
    }
    // cut: the head went out, so this answer must end without its last chunk (HTTP/1.1)
    // or with a reset stream (HTTP/2), never as a complete body. Until the writer can
    // cut, the array stays unterminated, which no JSON reader takes for an answer.
    progress.Failed();
    return;
  }
  out += ']';
  log::Printf("extents transfer=%s size=%lld count=%lld context=dirty", desc->TransferID.c_str(),
              static_cast<long long>(desc->Size), static_cast<long long>(count));
  if (!sent) {
    c.writer.Header().Set("Content-Type", "application/json; charset=utf-8");
    c.writer.Header().Set("Content-Length", std::to_string(out.size()));
    c.writer.WriteHeader(200);
  }
  if (c.writer.Write(out.data(), out.size())) progress.Failed();
}

}  // namespace vexlin::server
