/*
 * Compares a local image with the agent's copy by block checksum, working out both sides at once:
 * the agent's request runs on an async thread while the calling thread reads the local image. A
 * shared flag, set when the local side fails, joins the interrupt check in the request's cancel
 * callback. Sizes are compared before checksums, and *checksum is written only when both agree.
 * The download variant reopens the finished target and puts it through the same comparison.
 */
#include "cmd/vexlin-transfer/verify.h"

#include <atomic>
#include <cstdio>
#include <future>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/checksum.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "internal/base/strings.h"
#include "internal/client/checksum_route.h"
#include "internal/client/image.h"

namespace vexlin::transfer {
namespace {

// Set when the local side failed, so that the agent's request ends too instead of
// being waited for. One verify runs at a time in this program.
std::atomic<bool> abandoned{false};

bool Abandoned() { return Interrupted() != 0 || abandoned.load(); }

}  // namespace

base::Error Verify(const std::string& localName, LocalImage& local,
                   const client::AgentOptions& agent, const std::string& url, int64_t blockBytes,
                   const VerifyShow& show, std::string* checksum) {
  // A flag left true by an earlier failed run would cancel this run's request from its start.
  abandoned = false;
  // A copy, so that the caller's options keep their own cancel check. The lambda below holds it
  // and `theirs` by reference, so both are declared outside the block whose end waits for the
  // thread.
  client::AgentOptions asking = agent;
  asking.cancelled = Abandoned;
  client::ImageChecksum theirs;
  std::string ours;
  base::Error localErr;
  {
    // The agent's side on a thread of its own, with a connection of its own.
    std::future<client::Failure> answer = std::async(std::launch::async, [&] {
      std::unique_ptr<client::ImageConnection> image;
      if (client::Failure f = client::ImageConnection::Open(url, asking, &image)) return f;
      return image->ReadChecksum(blockBytes, &theirs);
    });
    ProgressMeter meter(stderr, show.mode, show.interval, local.Size());
    localErr = LocalChecksum(local, blockBytes, &meter, &ours);
    meter.Abandon();
    if (localErr) {
      // The flag goes up before the wait; the other way round, the wait could last as long as the
      // agent's whole checksum.
      abandoned = true;
      answer.wait();
      return Interrupted() != 0 ? InterruptedError() : localErr;
    }
    if (client::Failure f = WaitShown(answer, show.mode, show.interval,
                                      "verify: waiting for the agent's checksum")) {
      return LineOf(f);
    }
  }
  // The request has ended by now, so `theirs` is read without a lock. A size mismatch gets its own
  // message, which says more than two different checksums would.
  if (theirs.size != local.Size()) {
    return base::Error::New(base::Format("verify: %s holds %lld bytes, %s %lld", url.c_str(),
                                         static_cast<long long>(theirs.size), localName.c_str(),
                                         static_cast<long long>(local.Size())));
  }
  if (theirs.hex != ours) {
    return base::Error::New(base::Format(
        "verify: the images differ: %s has %s, the agent's image %s, in blocks of %lld bytes",
        localName.c_str(), ChecksumText(ours).c_str(), ChecksumText(theirs.hex).c_str(),
        static_cast<long long>(blockBytes)));
  }
  *checksum = ChecksumText(ours);
  return {};
}

base::Error VerifyDownloaded(const Options& o, const std::string& format,
                             const client::AgentOptions& agent, json::Object* summary) {
  std::unique_ptr<LocalImage> written;
  if (base::Error err =
          LocalImage::Open(o.localPath, format, LocalImage::Access::kRead, &written)) {
    return err;
  }
  std::string checksum;
  if (base::Error err =
          Verify(o.localPath, *written, agent, o.imageUrl, ChecksumBlockOf(o),
                 VerifyShow{ProgressMeter::ModeFor(stderr, o.quiet, o.json), o.progressInterval},
                 &checksum)) {
    // The suffix tells an interrupted check, which says nothing about the data, from one that
    // failed or found a difference.
    return base::Error::New(err.Text() + " (" + o.localPath +
                            (Interrupted() != 0 ? " is complete, not verified)" : " is kept)"));
  }
  if (!o.json) std::fprintf(stderr, "verified: %s\n", checksum.c_str());
  (*summary)["verified_checksum"] = checksum;
  return {};
}

}  // namespace vexlin::transfer
