#include "cmd/vexlin-transfer/incremental.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/local_image.h"
#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/pipeline.h"
#include "cmd/vexlin-transfer/progress.h"
#include "cmd/vexlin-transfer/source_format.h"
#include "cmd/vexlin-transfer/verify.h"
#include "cmd/vexlin-transfer/write_behind.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/client/image.h"

namespace vexlin::transfer {
namespace {

// Runs of up to 1 MiB queued for the writer, or being written: 4 MiB.
constexpr int64_t kWriteBuffers = 4;

base::Error NothingWritten(const std::string& text) {
  return base::Error::New(text + " (nothing was written)");
}

// TARGET's format (the one given, or qemu's probe) once it is known to exist with the
// image's size.
base::Error CheckTarget(const std::string& path, const std::string& given, int64_t size,
                        std::string* format) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return NothingWritten(
        path + ": " + base::ErrnoDescription(errno) +
        ": an incremental download writes into an existing image of the transfer's size, "
        "such as a qcow2 overlay of the last backup");
  }
  ImageInfo info;
  if (base::Error err = ReadImageInfo(path, given, &info)) return NothingWritten(err.Text());
  if (info.virtualSize != size) {
    return NothingWritten(base::Format(
        "%s holds %lld bytes and the transfer's image %lld: an incremental download writes "
        "into an image of the same size",
        path.c_str(), static_cast<long long>(info.virtualSize), static_cast<long long>(size)));
  }
  *format = info.format;
  return {};
}

// Writes a changed run's bytes: blocks of data as they are, blocks of zeros as zeros,
// since in an overlay a block left unwritten would read as the backing file's.
base::Error StoreChanged(LocalImage& image, int64_t offset, const char* data, size_t length) {
  base::Error err;
  size_t at = 0;
  ForEachDataRun(data, length, offset, kHoleBlock, [&](size_t begin, size_t n) {
    if (!err && begin > at) {
      err = image.Zero(offset + static_cast<int64_t>(at), static_cast<int64_t>(begin - at));
    }
    if (!err) err = image.Write(offset + static_cast<int64_t>(begin), data + begin, n);
    at = begin + n;
  });
  if (!err && at < length) {
    err = image.Zero(offset + static_cast<int64_t>(at), static_cast<int64_t>(length - at));
  }
  return err;
}

// Fetches the changed data runs and zeroes the changed zero runs of `runs` into
// `image`, counting them on `meter`.
base::Error WriteChanged(const Options& o, const client::AgentOptions& agent,
                         const std::vector<client::DirtyExtent>& runs, LocalImage& image,
                         ProgressMeter& meter) {
  std::vector<Piece> fetch;
  for (const client::DirtyExtent& r : runs) {
    if (!r.dirty) continue;
    if (r.zero) {
      if (base::Error err = image.Zero(r.offset, r.length)) return err;
      meter.AddZero(r.length);
      meter.Tick();
      continue;
    }
    fetch.push_back(Piece{r.offset, r.length, false});
  }
  Pipeline pipeline(agent, o.connections, &meter);
  WriteBehind writer([&](int64_t offset, const char* data,
                         size_t length) { return StoreChanged(image, offset, data, length); },
                     [&](int64_t offset, int64_t length) { return image.Zero(offset, length); },
                     kWriteBuffers);
  base::Error err = pipeline.DownloadInPlace(
      o.imageUrl, SplitPieces(fetch, kMaxDataPiece),
      [&](int64_t offset, std::vector<char>* run) { return writer.Put(offset, run); },
      [](const Piece&) {});
  base::Error drained = writer.Drain();
  return err ? err : drained;
}

}  // namespace

base::Error RunIncrementalDownload(const Options& o, json::Object* summary) {
  const client::AgentOptions agent = AgentFor(o);
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(o.imageUrl, agent, &image)) {
    return LineOf(f);
  }
  int64_t size = 0;
  if (client::Failure f = image->ReadSize(&size)) return LineOf(f);
  std::string format;
  if (base::Error err = CheckTarget(o.localPath, o.format, size, &format)) return err;
  std::vector<client::DirtyExtent> runs;
  if (client::Failure f = image->ReadDirtyExtents(size, &runs)) {
    return base::Error::New(LineOf(f).Text() + " (nothing was written)");
  }
  const client::DirtyTotals totals = client::TotalsOf(runs);

  std::unique_ptr<LocalImage> target;
  if (base::Error err =
          LocalImage::Open(o.localPath, format, LocalImage::Access::kWrite, &target)) {
    return NothingWritten(err.Text());
  }
  ProgressMeter meter(stderr, ProgressMeter::ModeFor(stderr, o.quiet, o.json), o.progressInterval,
                      totals.data + totals.zero);
  meter.Plan(totals.data);
  base::Error err = WriteChanged(o, agent, runs, *target, meter);
  if (!err) err = target->Flush();
  target.reset();
  if (err && Interrupted() != 0) err = InterruptedError();
  meter.Abandon();
  if (err) {
    // The backup is the user's file: it stays, and another run writes every changed run
    // again while the bitmap is the same.
    return base::Error::New(err.Text() + " (" + o.localPath +
                            " is partly written: run the incremental download again)");
  }
  const double seconds = meter.Elapsed();
  if (!o.quiet && !o.json) {
    std::fprintf(stderr,
                 "downloaded incrementally in %.1f s: %lld dirty bytes fetched, %lld dirty bytes "
                 "zeroed, %lld clean bytes left\n",
                 seconds, static_cast<long long>(totals.data), static_cast<long long>(totals.zero),
                 static_cast<long long>(totals.clean));
  }
  *summary = json::Object{{"command", "download"},
                          {"url", o.imageUrl},
                          {"file", o.localPath},
                          {"format", format},
                          {"size", size},
                          {"incremental", true},
                          {"dirty_data_bytes", totals.data},
                          {"dirty_zero_bytes", totals.zero},
                          {"clean_bytes", totals.clean},
                          {"seconds", seconds}};
  // The whole of TARGET, through its backing chain, as a guest would read it.
  if (o.verify) return VerifyDownloaded(o, format, agent, summary);
  return {};
}

}  // namespace vexlin::transfer
