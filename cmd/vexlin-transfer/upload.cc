// vexlin-transfer upload: a local image's data as PUTs, its zero extents as PATCH zero
// requests, then one flush.
#include <cstdio>

#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/extents_answer.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/local_image.h"
#include "cmd/vexlin-transfer/pipeline.h"
#include "cmd/vexlin-transfer/remote_image.h"
#include "cmd/vexlin-transfer/verify.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {
namespace {

AgentOptions AgentFor(const Options& o) { return AgentOptions{o.http2, o.insecure, o.caFile}; }

// A failure before any byte was sent.
base::Error NothingSent(const base::Error& err) {
  return base::Error::New(err.Text() + " (nothing was sent)");
}

// A PATCH that zeroes nothing: the agent still checks the transfer and its direction
// and opens its NBD connection, so a wrong URL fails before any data goes.
base::Error CheckWritable(const AgentOptions& agent, const std::string& url) {
  Answer answer;
  const std::string body = "{\"op\":\"zero\",\"offset\":0,\"size\":0}";
  if (base::Error err =
          Call(agent, "PATCH", url, body, {"Content-Type: application/json"}, &answer)) {
    return err;
  }
  if (answer.status != 200) return AnswerError("PATCH " + url + " zero 0 bytes", answer);
  return {};
}

base::Error Flush(const AgentOptions& agent, const std::string& url) {
  Answer answer;
  if (base::Error err = Call(agent, "PATCH", url, "{\"op\":\"flush\"}",
                             {"Content-Type: application/json"}, &answer)) {
    return err;
  }
  if (answer.status != 200) return AnswerError("PATCH " + url + " flush", answer);
  return {};
}

}  // namespace

base::Error RunUpload(const Options& o) {
  const AgentOptions agent = AgentFor(o);
  std::string format = o.format;
  if (format.empty()) {
    if (base::Error err = DetectFormat(o.localPath, &format)) return NothingSent(err);
  }
  std::unique_ptr<LocalImage> source;
  if (base::Error err = LocalImage::Open(o.localPath, format, LocalImage::Access::kRead, &source)) {
    return NothingSent(err);
  }
  // The transfer's size is the end of the extents the agent lists for it: the whole
  // image as one extent unless the management plane registered a list.
  std::vector<Piece> listed;
  if (base::Error err = ReadExtents(agent, o.imageUrl, &listed)) return NothingSent(err);
  const int64_t size = ListedEnd(listed);
  if (size != source->Size()) {
    return base::Error::New(
        base::Format("%s is %lld bytes (%s), the transfer's image %lld bytes (nothing was sent)",
                     o.localPath.c_str(), static_cast<long long>(source->Size()), format.c_str(),
                     static_cast<long long>(size)));
  }
  if (base::Error err = CheckWritable(agent, o.imageUrl)) return NothingSent(err);
  std::vector<Piece> extents;
  if (base::Error err = source->Extents(&extents)) return NothingSent(err);
  const std::vector<Piece> pieces = SplitPieces(extents, kMaxDataPiece);

  ProgressMeter meter(stderr, ProgressMeter::ModeFor(stderr, o.quiet), o.progressInterval, size);
  Pipeline pipeline(agent, o.connections, &meter);
  base::Error err =
      pipeline.Upload(o.imageUrl, pieces, size, [&](int64_t offset, int64_t length, char* into) {
        return source->Read(offset, length, into);
      });
  if (!err) err = Flush(agent, o.imageUrl);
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
  if (o.verify) {
    std::string hex;
    if (base::Error verr = Verify(o.localPath, *source, agent, o.connections, o.readUrl, &hex)) {
      if (Interrupted() != 0) {
        return base::Error::New(verr.Text() + " (the image is complete and flushed, not verified)");
      }
      return verr;
    }
    std::fprintf(stderr, "verified: SHA-256 %s\n", hex.c_str());
  }
  return {};
}

}  // namespace vexlin::transfer
