// The image's checksum, computed next to its storage (block_checksum.h).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/http/request_target.h"
#include "internal/http/respond.h"
#include "internal/imagesum/imagesum.h"
#include "internal/log/log.h"
#include "internal/nbd/data_buffer.h"
#include "internal/nbd/errors.h"
#include "internal/server/block_checksum.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// The block size the request asks for (imagesum::kBlockBytesDefault without one); false,
// with the value as given in *given, when it is not a power of two in the range served.
bool BlockSizeOf(const http::Request& r, int64_t* out, std::string* given) {
  bool found = false;
  http::ForEachQueryPair(r.rawQuery, [&](std::string_view pair) {
    if (http::QueryUnescape(http::QueryPairName(pair)) != "block_size") return true;
    found = true;
    *given = http::QueryUnescape(http::QueryPairValue(pair));
    return false;
  });
  *out = imagesum::kBlockBytesDefault;
  if (!found) return true;
  // Plain decimal digits: the largest size served has eight.
  if (given->empty() || given->size() > 9 ||
      !std::all_of(given->begin(), given->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  const int64_t v = std::stoll(*given);
  if (!imagesum::IsBlockSize(v)) return false;
  *out = v;
  return true;
}

}  // namespace

void Server::HandleChecksum(http::Context& c, const DescriptorRef& desc, ProgressScope& progress) {
  const auto started = std::chrono::steady_clock::now();
  metrics_.ChecksumRequested();
  int64_t block = 0;
  std::string given;
  if (!BlockSizeOf(c.request, &block, &given)) {
    http::Text(c, 400, "invalid block_size: " + given);
    return;
  }
  // A negative registered size counts as 0, as its download does.
  const int64_t size = std::max<int64_t>(desc->Size, 0);
  SessionRef session;
  if (base::Error err = registry_.getSession(*desc, &session)) {
    AnswerSessionFailure(c, err);
    return;
  }
  auto seconds = [&]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  ChecksumOutcome outcome;
  if (size == 0) {
    outcome.hex = imagesum::EmptyChecksum();
  } else {
    // Reads at a download's pace: it waits its turn among them, and its buffers count
    // against the data budget like theirs.
    DownloadGate::Place place(downloadGate_);
    const ChecksumBuffers layout = ChecksumBuffersFor(block, size);
    BudgetShare share(dataBudget_);
    if (!share.GrowTo(layout.bytes * static_cast<int64_t>(layout.count))) {
      AnswerBusy(c);
      return;
    }
    std::vector<nbd::DataBuffer> buffers;
    for (size_t i = 0; i < layout.count; ++i) {
      buffers.push_back(nbd::DataBuffer::Allocate(static_cast<size_t>(layout.bytes)));
      if (!buffers.back()) {
        base::Error err = nbd::ErrNoReadBuffer(0, size);
        log::Printf("checksum failed transfer=%s: %s", desc->TransferID.c_str(),
                    err.Text().c_str());
        http::Text(c, 500, err.Text());
        return;
      }
    }
    BlockChecksum sum(
        *session, size, block, SharedHashPool(), [&c]() { return c.writer.ClientGone(); },
        [&place]() { place.Moved(); });
    outcome = sum.Run(std::move(buffers), layout);
  }
  switch (outcome.kind) {
    case ChecksumOutcome::Kind::kDone:
      break;
    case ChecksumOutcome::Kind::kNbdFailed:
      // The failed operation has dropped the connection: forget the session too.
      registry_.discardSession(desc->TransferID, session);
      log::Printf("checksum failed transfer=%s size=%lld block_size=%lld seconds=%.3f: %s",
                  desc->TransferID.c_str(), static_cast<long long>(size),
                  static_cast<long long>(block), seconds(), outcome.err.Text().c_str());
      AnswerSessionFailure(c, registry_.RequestFailure(*desc, outcome.err));
      return;
    case ChecksumOutcome::Kind::kClientGone:
    case ChecksumOutcome::Kind::kHashFailed:
      log::Printf("checksum failed transfer=%s size=%lld block_size=%lld seconds=%.3f: %s",
                  desc->TransferID.c_str(), static_cast<long long>(size),
                  static_cast<long long>(block), seconds(), outcome.err.Text().c_str());
      progress.Failed();
      if (outcome.kind == ChecksumOutcome::Kind::kHashFailed) {
        http::Text(c, 500, outcome.err.Text());
        return;
      }
      // A client that went away sees nothing of this, and its failed write is no fault;
      // one that only looked gone (it half-closed its connection) is told why it has no
      // checksum.
      c.writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      c.writer.WriteHeader(503);
      (void)c.writer.Write(outcome.err.Text().data(), outcome.err.Text().size());
      return;
  }
  metrics_.ChecksumAnswered(outcome.bytesHashed, size - outcome.bytesHashed);
  log::Printf("checksum transfer=%s size=%lld block_size=%lld zero_blocks=%lld seconds=%.3f",
              desc->TransferID.c_str(), static_cast<long long>(size), static_cast<long long>(block),
              static_cast<long long>(outcome.zeroBlocks), seconds());
  http::JSON(c, 200,
             json::Object{{"algorithm", imagesum::kAlgorithm},
                          {"block_size", block},
                          {"checksum", outcome.hex},
                          {"size", size}});
}

}  // namespace vexlin::server
