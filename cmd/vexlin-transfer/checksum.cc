/*
 * Carries out the checksum command for an image behind an agent or for a local file. For a URL,
 * RunChecksum asks the agent on a second thread while WaitShown displays the time waited; for a
 * file, LocalChecksum feeds the image's extents to ComputeChecksum. Both ways end in the same hex
 * and size, from which the summary and the printed line are made. The summary gets its url or file
 * entry early, so it is there when a later step fails.
 */
#include "cmd/vexlin-transfer/checksum.h"

#include <chrono>
#include <cstdio>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/block_checksum.h"
#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/interrupt.h"
#include "cmd/vexlin-transfer/source_format.h"
#include "internal/client/checksum_route.h"
#include "internal/client/image.h"
#include "internal/imagesum/imagesum.h"

namespace vexlin::transfer {
namespace {

// Only the pace of redrawing: wait_for returns as soon as the answer is ready.
constexpr auto kTerminalRedraw = std::chrono::milliseconds(200);

}  // namespace

int64_t ChecksumBlockOf(const Options& o) {
  // Zero stands for a block size not given.
  return o.blockSize != 0 ? o.blockSize : imagesum::kBlockBytesDefault;
}

std::string ChecksumText(const std::string& hex) {
  return std::string(imagesum::kAlgorithm) + ":" + hex;
}

base::Error LocalChecksum(LocalImage& image, int64_t blockBytes, ProgressMeter* meter,
                          std::string* hex) {
  std::vector<Piece> extents;
  if (base::Error err = image.Extents(&extents)) return err;
  // The time left is that of the data still to read: zeros cost next to nothing.
  if (meter != nullptr) meter->Plan(Totals(extents).data);
  // The lambda holds `image` by reference, which is enough because the hashing threads are joined
  // before ComputeChecksum returns. They call it themselves when ConcurrentReads() is true.
  return ComputeChecksum(
      extents, image.Size(), blockBytes,
      [&](int64_t offset, int64_t length, char* into) { return image.Read(offset, length, into); },
      ChecksumWork{ChecksumThreads(), image.ConcurrentReads(), meter}, hex);
}

// Waits in slices of `every` and writes a line after each one that passes without an answer. It
// does not look for signals: the agent settings' cancelled hook is what ends the request. get()
// empties the future, so call this once per answer.
client::Failure WaitShown(std::future<client::Failure>& answer, ProgressMeter::Mode mode,
                          double interval, const std::string& text) {
  const bool terminal = mode == ProgressMeter::Mode::kTerminal;
  const bool shown = terminal || mode == ProgressMeter::Mode::kLines;
  const auto every = terminal ? std::chrono::duration<double>(kTerminalRedraw)
                              : std::chrono::duration<double>(interval);
  const auto start = Clock::now();
  bool drawn = false;
  while (answer.wait_for(every) != std::future_status::ready) {
    if (!shown) continue;
    const std::string line =
        text + ", " + FormatDuration(std::chrono::duration<double>(Clock::now() - start).count());
    // On a terminal, "\r" goes back to the line's start and "\x1b[K" clears what a longer text
    // left behind; elsewhere each report is a line of its own.
    std::fprintf(stderr, terminal ? "\r%s\x1b[K" : "%s\n", line.c_str());
    std::fflush(stderr);
    drawn = true;
  }
  if (terminal && drawn) {
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
  return answer.get();
}

base::Error RunChecksum(const Options& o, json::Object* summary) {
  const int64_t block = ChecksumBlockOf(o);
  const ProgressMeter::Mode mode = ProgressMeter::ModeFor(stderr, o.quiet, o.json);
  std::string hex;
  int64_t size = 0;
  if (!o.imageUrl.empty()) {
    const client::AgentOptions agent = AgentFor(o);
    client::ImageChecksum sum;
    // std::launch::async is required: a deferred task would never become ready, and WaitShown
    // would loop forever. The task writes `sum`, which may be read only after WaitShown has
    // returned.
    std::future<client::Failure> answer = std::async(std::launch::async, [&] {
      std::unique_ptr<client::ImageConnection> image;
      if (client::Failure f = client::ImageConnection::Open(o.imageUrl, agent, &image)) return f;
      return image->ReadChecksum(block, &sum);
    });
    if (client::Failure f =
            WaitShown(answer, mode, o.progressInterval, "waiting for the agent's checksum")) {
      return LineOf(f);
    }
    hex = sum.hex;
    size = sum.size;
    *summary = json::Object{{"url", o.imageUrl}};
  } else {
    // A failure names the file too.
    *summary = json::Object{{"file", o.localPath}};
    std::string format;
    if (base::Error err = SourceFormat(o.localPath, o.format, &format)) return err;
    std::unique_ptr<LocalImage> image;
    if (base::Error err =
            LocalImage::Open(o.localPath, format, LocalImage::Access::kRead, &image)) {
      return err;
    }
    size = image->Size();
    // Starts with the whole size as its total; LocalChecksum then plans for the data alone.
    ProgressMeter meter(stderr, mode, o.progressInterval, size);
    if (base::Error err = LocalChecksum(*image, block, &meter, &hex)) {
      meter.Abandon();
      // A signal can surface as some other error, so the flag decides which one is reported.
      return Interrupted() != 0 ? InterruptedError() : err;
    }
    meter.Finish("checksummed");
    (*summary)["format"] = format;
  }
  (*summary)["algorithm"] = imagesum::kAlgorithm;
  (*summary)["block_size"] = block;
  (*summary)["checksum"] = hex;
  (*summary)["size"] = size;
  // With --json the checksum is left to the summary.
  if (!o.json) std::printf("%s\n", ChecksumText(hex).c_str());
  return {};
}

}  // namespace vexlin::transfer
