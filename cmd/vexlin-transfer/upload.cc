// vexlin-transfer upload: a local image's data as PUTs, its zero extents as PATCH zero
// requests, then one flush.
#include <unistd.h>

#include <cstdio>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/checksum.h"
#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/local_image.h"
#include "cmd/vexlin-transfer/pipeline.h"
#include "cmd/vexlin-transfer/source_format.h"
#include "cmd/vexlin-transfer/verify.h"
#include "internal/base/strings.h"
#include "internal/client/image.h"
#include "internal/json/json.h"

namespace vexlin::transfer {
namespace {

// Readers of a source that takes reads from several threads (a raw file): a 1 GiB
// preallocated raw, nearly all zeros, took 0.17 s to upload read by one, against 0.06 s
// for nbdcopy.
constexpr int kConcurrentReaders = 4;

// A failure before any byte was sent.
base::Error NothingSent(const base::Error& err) {
  return base::Error::New(err.Text() + " (nothing was sent)");
}

}  // namespace

base::Error RunUpload(const Options& o, json::Object* summary) {
  const client::AgentOptions agent = AgentFor(o);
  std::string format = "raw";
  std::unique_ptr<LocalImage> source;
  if (o.localPath == "-") {
    // Standard input: raw bytes read once, in order, as many as --size says.
    source = LocalImage::OpenStream(STDIN_FILENO, "standard input", o.size);
  } else {
    if (base::Error err = SourceFormat(o.localPath, o.format, &format)) return NothingSent(err);
    if (base::Error err =
            LocalImage::Open(o.localPath, format, LocalImage::Access::kRead, &source)) {
      return NothingSent(err);
    }
  }
  // The transfer's size is the end of the extents the agent lists for it: the whole
  // image as one extent unless the management plane registered a list.
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(o.imageUrl, agent, &image)) {
    return NothingSent(LineOf(f));
  }
  std::vector<Piece> listed;
  if (client::Failure f = image->ReadExtents(client::ExtentsContext::kRegistered, &listed)) {
    return NothingSent(LineOf(f));
  }
  const int64_t size = client::ListedEnd(listed);
  if (size != source->Size()) {
    return base::Error::New(
        base::Format("%s is %lld bytes (%s), the transfer's image %lld bytes (nothing was sent)",
                     o.localPath.c_str(), static_cast<long long>(source->Size()), format.c_str(),
                     static_cast<long long>(size)));
  }
  bool writable = false;
  if (client::Failure f = image->CanWrite(&writable)) return NothingSent(LineOf(f));
  std::vector<Piece> extents;
  if (base::Error err = source->Extents(&extents)) return NothingSent(err);
  const std::vector<Piece> pieces = SplitPieces(extents, kMaxDataPiece);

  ProgressMeter meter(stderr, ProgressMeter::ModeFor(stderr, o.quiet, o.json), o.progressInterval,
                      size);
  meter.Plan(Totals(pieces).data);
  Pipeline pipeline(agent, o.connections, &meter);
  base::Error err = pipeline.Upload(
      o.imageUrl, pieces, size,
      [&](int64_t offset, int64_t length, char* into) {
        return source->Read(offset, length, into);
      },
      SourceReading{source->ConcurrentReads() ? kConcurrentReaders : 1, o.detectZeroes});
  if (!err) err = LineOf(image->Flush());
  // After Ctrl-C, whatever failed (a qemu-nbd that the same signal ended, say) failed
  // because of it.
  if (err && Interrupted() != 0) err = InterruptedError();
  if (err) {
    meter.Abandon();
    return base::Error::New(
        base::Format("%s (the image is incomplete: %s of %s done, not flushed)", err.Text().c_str(),
                     FormatBytes(meter.Counts().Done()).c_str(), FormatBytes(size).c_str()));
  }
  meter.Finish("uploaded");
  *summary = json::Object{{"command", "upload"},
                          {"url", o.imageUrl},
                          {"file", o.localPath},
                          {"format", format},
                          {"size", size},
                          {"data_bytes", meter.Counts().data},
                          {"zero_bytes", meter.Counts().zero},
                          {"seconds", meter.Elapsed()}};
  if (o.verify) {
    std::string checksum;
    if (base::Error verr =
            Verify(o.localPath, *source, agent, o.imageUrl, ChecksumBlockOf(o),
                   VerifyShow{ProgressMeter::ModeFor(stderr, o.quiet, o.json), o.progressInterval},
                   &checksum)) {
      return base::Error::New(
          verr.Text() + (Interrupted() != 0 ? " (the image is complete and flushed, not verified)"
                                            : " (the image is complete and flushed)"));
    }
    if (!o.json) std::fprintf(stderr, "verified: %s\n", checksum.c_str());
    (*summary)["verified_checksum"] = checksum;
  }
  return {};
}

}  // namespace vexlin::transfer
