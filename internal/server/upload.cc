// Image upload (PUT) and patch (PATCH: zero, trim, discard, flush).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/strings.h"
#include "internal/http/limit.h"
#include "internal/http/respond.h"
#include "internal/log/log.h"
#include "internal/server/held_body.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// Patch bodies are small JSON records; this bounds what a reader may buffer.
constexpr int64_t kPatchBodyLimit = 4194304;
constexpr auto kUploadRetryDelay = std::chrono::milliseconds(200);
// A Content-Range that names no readable start: the body is refused unread.
constexpr const char* kBadContentRange =
    "invalid Content-Range header: want \"bytes START-END/TOTAL\"";

// The held body, from its first byte on each attempt.
class BodySource : public nbd::ByteSource {
 public:
  explicit BodySource(std::vector<nbd::HeldBytes> pieces) : pieces_(std::move(pieces)) {}
  nbd::SourceRead Read(char* buf, size_t n) override {
    size_t placed = 0;
    while (placed < n && piece_ < pieces_.size()) {
      std::string_view p = pieces_[piece_].bytes;
      size_t take = std::min(n - placed, p.size() - pos_);
      std::memcpy(buf + placed, p.data() + pos_, take);
      placed += take;
      pos_ += take;
      if (pos_ == p.size()) {
        ++piece_;
        pos_ = 0;
      }
    }
    return {placed, placed == 0, {}};
  }
  std::optional<std::vector<nbd::HeldBytes>> TakeHeld() override {
    std::vector<nbd::HeldBytes> rest;
    for (; piece_ < pieces_.size(); ++piece_, pos_ = 0) {
      rest.push_back({pieces_[piece_].bytes.substr(pos_), pieces_[piece_].owner});
    }
    return rest;
  }

 private:
  std::vector<nbd::HeldBytes> pieces_;
  size_t piece_ = 0;
  size_t pos_ = 0;
};

}  // namespace

void Server::handleUpload(http::Context& c) {
  DescriptorRef desc = descriptorForImage(c);
  if (!desc) return;
  if (!base::EqualFold(desc->Direction, "upload")) {
    http::Text(c, 403, "transfer descriptor is not for upload");
    return;
  }
  if (!desc->SourceFormat.empty() && !base::EqualFold(desc->SourceFormat, "raw")) {
    http::Text(c, 400, "vexlin currently supports raw upload only");
    return;
  }
  const std::optional<int64_t> offset =
      parseContentRangeStart(c.request.header.Get("Content-Range"));
  if (!offset) {
    http::Text(c, 400, kBadContentRange);
    return;
  }
  if (c.request.contentLength > kMaxUploadBytes) {
    http::Text(c, 413, "request body too large");
    return;
  }
  HeldBody body(dataBudget_);
  if (base::Error err = body.ReadFrom(c.request)) {
    if (err.Is(http::ErrBodyTooLarge())) {
      http::Text(c, 413, "request body too large");
    } else if (err.Is(ErrNoMemory())) {
      log::Printf("upload failed transfer=%s: %s", desc->TransferID.c_str(), err.Text().c_str());
      http::Text(c, 500, err.Text());
    } else if (err.Is(ErrBudgetExhausted())) {
      AnswerBusy(c);
    } else {
      http::Text(c, 400, err.Text());
    }
    return;
  }
  if (base::Error err = writeUploadWithRetry(*desc, *offset, body.Pieces(), body.Size()).second) {
    http::Text(c, 502, err.Text());
    return;
  }
  http::Status(c, 200);
}

std::pair<int64_t, base::Error> Server::writeUploadWithRetry(
    const TransferDescriptor& desc, int64_t offset, const std::vector<nbd::HeldBytes>& body,
    size_t length) {
  base::Error last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SessionRef session;
    last = getSession(desc, &session);
    if (!last) {
      BodySource src(body);
      auto [written, err] = session->WriteFrom(offset, src);
      if (!err) return {written, {}};
      discardSession(desc.TransferID, session);
      log::Printf("upload failed transfer=%s offset=%lld length=%zu attempt=%d: %s",
                  desc.TransferID.c_str(), static_cast<long long>(offset), length, attempt,
                  err.Text().c_str());
      last = err;
    }
    if (attempt == 1) std::this_thread::sleep_for(kUploadRetryDelay);
  }
  return {0, last};
}

void Server::handlePatch(http::Context& c) {
  DescriptorRef desc = descriptorForImage(c);
  if (!desc) return;
  if (!base::EqualFold(desc->Direction, "upload")) {
    http::Text(c, 403, "transfer descriptor is not for upload");
    return;
  }
  PatchRequest patch;
  http::LimitedBody body(*c.request.body, kPatchBodyLimit);
  json::ReadResult read = ReadPatch(body, &patch);
  if (read.err && !read.endOfInput) {
    http::Text(c, 400, "invalid patch body: " + read.err.Text());
    return;
  }
  std::string op = base::AsciiLower(firstNonEmpty({patch.Op, patch.Action}));
  const int64_t offset = patch.Offset != 0 ? patch.Offset : (patch.Start > 0 ? patch.Start : 0);
  const int64_t length = patch.Length != 0 ? patch.Length : (patch.Size > 0 ? patch.Size : 0);
  if (op.empty()) op = length < 1 ? "flush" : "zero";

  SessionRef session;
  if (base::Error err = getSession(*desc, &session)) {
    http::Text(c, 502, err.Text());
    return;
  }
  base::Error err;
  if (op == "zero" || op == "trim" || op == "discard") {
    if (length > 0) err = session->ZeroRange(offset, length);
  } else if (op == "flush" || op == "fsync") {
    err = session->Flush();
  }
  if (err) {
    discardSession(desc->TransferID, session);
    http::Text(c, 502, err.Text());
    return;
  }
  http::Status(c, 200);
}

}  // namespace vexlin::server
