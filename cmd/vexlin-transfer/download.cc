// vexlin-transfer download: the data extents with ranged GETs into a new sparse raw
// file, or a qcow2 image; zero extents stay holes.
#include <cstdio>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/checksum.h"
#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/download_target.h"
#include "cmd/vexlin-transfer/incremental.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/pipeline.h"
#include "cmd/vexlin-transfer/remote_image.h"
#include "cmd/vexlin-transfer/verify.h"
#include "cmd/vexlin-transfer/write_behind.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace vexlin::transfer {
namespace {
// Runs of up to 1 MiB queued for the writer, or being written: 4 MiB.
constexpr int64_t kWriteBuffers = 4;
// A stream's GETs run at most this many pieces ahead of the first one not yet done.
constexpr int64_t kOrderWindowPieces = 8;
}  // namespace

base::Error RunDownload(const Options& o, json::Object* summary) {
  if (o.incremental) return RunIncrementalDownload(o, summary);
  const client::AgentOptions agent = AgentFor(o);
  const std::string format = o.format.empty() ? "raw" : o.format;
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(o.imageUrl, agent, &image)) {
    return LineOf(f);
  }
  int64_t size = 0;
  if (client::Failure f = image->ReadSize(&size)) return LineOf(f);
  std::vector<Piece> pieces;
  if (client::Failure f = PlanDownload(*image, size, &pieces)) return LineOf(f);
  std::unique_ptr<DownloadTarget> target;
  if (base::Error err =
          DownloadTarget::Create(o.localPath, format, size, o.overwrite, o.compress, &target)) {
    return err;
  }

  ProgressMeter meter(stderr, ProgressMeter::ModeFor(stderr, o.quiet, o.json), o.progressInterval,
                      size);
  meter.Plan(Totals(pieces).data);
  Pipeline pipeline(agent, o.connections, &meter);
  if (target->Ordered()) pipeline.KeepInOrder(kOrderWindowPieces * kMaxDataPiece);
  // The file takes the bytes as they arrive, and a retried range writes them again.
  base::Error err;
  {
    WriteBehind writer([&](int64_t offset, const char* data,
                           size_t length) { return target->Store(offset, data, length); },
                       [&](int64_t offset, int64_t length) { return target->Zero(offset, length); },
                       kWriteBuffers);
    base::Error zeroed;  // a hole the target could not be given
    err = pipeline.DownloadInPlace(
        o.imageUrl, pieces,
        [&](int64_t offset, std::vector<char>* run) { return writer.Put(offset, run); },
        [&](const Piece& hole) {
          if (!zeroed) zeroed = writer.PutZeros(hole.offset, hole.length);
        });
    base::Error drained = writer.Drain();
    if (!err) err = zeroed;
    if (!err) err = drained;
  }
  if (!err) err = target->Finish();
  // After Ctrl-C, whatever failed (a qemu-nbd that the same signal ended, say) failed
  // because of it.
  if (err && Interrupted() != 0) err = InterruptedError();
  if (err) {
    meter.Abandon();
    const std::string fate = target->Discard();
    return base::Error::New(err.Text() + " (" + fate + ")");
  }
  target.reset();
  meter.Finish("downloaded", Clock::now(), KindWords{"fetched", "skipped as zero"});
  *summary = json::Object{{"command", "download"},
                          {"url", o.imageUrl},
                          {"file", o.localPath},
                          {"format", format},
                          {"size", size},
                          {"data_bytes", meter.Counts().data},
                          {"zero_bytes", meter.Counts().zero},
                          {"seconds", meter.Elapsed()}};
  if (o.verify) return VerifyDownloaded(o, format, agent, summary);
  return {};
}

}  // namespace vexlin::transfer
