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
#include "internal/nbd/read_buffer.h"
#include "internal/server/body.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// Upload bodies are held whole in memory so a failed write can be repeated; this
// bounds what one request may hold.
constexpr int64_t kMaxUploadBytes = 67108864;
// Patch bodies are small JSON records; this bounds what a reader may buffer.
constexpr int64_t kPatchBodyLimit = 4194304;
constexpr auto kUploadRetryDelay = std::chrono::milliseconds(200);

// Marks a body that could not be held for want of memory: the agent's fault, not the
// client's.
const base::Error& errNoMemory() {
  static const base::Error err = base::Error::New("out of memory");
  return err;
}

// The request body, held whole so that a failed write can be repeated. Its memory comes
// from the pool the NBD reads use: a stream of 8 MiB uploads then reuses a few buffers
// instead of mapping, faulting in and zeroing fresh pages for every request.
class HeldBody {
 public:
  std::string_view bytes() const { return {buf_.data(), size_}; }

  // Reads the whole body; the error of a failed read, or ErrBodyTooLarge past the bound.
  base::Error ReadFrom(http::Request& request) {
    http::LimitedBody body(*request.body, kMaxUploadBytes);
    // The declared length sizes the buffer once; the bound was checked before.
    if (base::Error err =
            grow(request.contentLength >= 0 ? static_cast<size_t>(request.contentLength)
                                            : kInitialUnknownLength)) {
      return err;
    }
    while (true) {
      if (size_ == buf_.capacity()) {
        // Full: look for more before growing, so a body of the declared length is
        // never copied into a larger buffer.
        char probe[4096];
        http::BodyRead r = body.Read(probe, sizeof probe);
        if (r.err) return r.err;
        if (r.n > 0) {
          if (base::Error err = grow(std::max(buf_.capacity() * 2, size_ + r.n))) return err;
          std::memcpy(buf_.data() + size_, probe, r.n);
          size_ += r.n;
        }
        if (r.eof) return {};
        continue;
      }
      http::BodyRead r = body.Read(buf_.data() + size_, buf_.capacity() - size_);
      size_ += r.n;
      if (r.err) return r.err;
      if (r.eof) return {};
    }
  }

 private:
  static constexpr size_t kInitialUnknownLength = 65536;

  // A buffer of at least `capacity` bytes holding the bytes read so far.
  base::Error grow(size_t capacity) {
    if (buf_ && buf_.capacity() >= capacity) return {};
    nbd::ReadBuffer bigger = nbd::ReadBuffer::Allocate(std::max<size_t>(capacity, 1));
    if (!bigger) {
      return base::Error::Wrap(base::Format("cannot allocate upload buffer: length=%zu", capacity),
                               errNoMemory());
    }
    if (size_ > 0) std::memcpy(bigger.data(), buf_.data(), size_);
    buf_ = std::move(bigger);
    return {};
  }

  nbd::ReadBuffer buf_;
  size_t size_ = 0;
};

// The held body, from its first byte on each attempt.
class BodySource : public nbd::ByteSource {
 public:
  explicit BodySource(std::string_view body) : body_(body) {}
  nbd::SourceRead Read(char* buf, size_t n) override {
    if (pos_ >= body_.size()) return {0, true, {}};
    size_t take = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, take);
    pos_ += take;
    return {take, false, {}};
  }
  std::optional<std::string_view> TakeHeld() override {
    std::string_view rest = body_.substr(std::min(pos_, body_.size()));
    pos_ = body_.size();
    return rest;
  }

 private:
  std::string_view body_;
  size_t pos_ = 0;
};

}  // namespace

int64_t parseContentRangeStart(const std::string& raw) {
  std::string_view s = raw;
  if (s.size() >= 6 && s.substr(0, 6) == "bytes ") s.remove_prefix(6);
  s = base::TrimSpace(s);
  if (s.empty()) return 0;
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  std::optional<int64_t> start = base::ParseDecimalInt64(base::TrimSpace(s.substr(0, dash)));
  if (!start || *start < 0) return 0;
  return *start;
}

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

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
  const int64_t offset = parseContentRangeStart(c.request.header.Get("Content-Range"));
  if (c.request.contentLength > kMaxUploadBytes) {
    http::Text(c, 413, "request body too large");
    return;
  }
  HeldBody body;
  if (base::Error err = body.ReadFrom(c.request)) {
    if (err.Is(http::ErrBodyTooLarge())) {
      http::Text(c, 413, "request body too large");
    } else if (err.Is(errNoMemory())) {
      http::Text(c, 500, err.text());
    } else {
      http::Text(c, 400, err.text());
    }
    return;
  }
  if (base::Error err = writeUploadWithRetry(*desc, offset, body.bytes()).second) {
    http::Text(c, 502, err.text());
    return;
  }
  http::Status(c, 200);
}

std::pair<int64_t, base::Error> Server::writeUploadWithRetry(const TransferDescriptor& desc,
                                                             int64_t offset,
                                                             std::string_view body) {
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
                  desc.TransferID.c_str(), static_cast<long long>(offset), body.size(), attempt,
                  err.text().c_str());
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
  struct {
    std::string Op, Action;
    int64_t Offset = 0, Start = 0, Length = 0, Size = 0;
  } patch;
  using Kind = json::Field::Kind;
  const std::vector<json::Field> fields = {
      {"op", Kind::kString, &patch.Op},        {"action", Kind::kString, &patch.Action},
      {"offset", Kind::kInt64, &patch.Offset}, {"start", Kind::kInt64, &patch.Start},
      {"length", Kind::kInt64, &patch.Length}, {"size", Kind::kInt64, &patch.Size},
  };
  http::LimitedBody body(*c.request.body, kPatchBodyLimit);
  json::ReadResult read = json::ReadRecord(chunkReader(body), fields);
  if (read.err && !read.endOfInput) {
    http::Text(c, 400, "invalid patch body: " + read.err.text());
    return;
  }
  std::string op = base::AsciiLower(firstNonEmpty({patch.Op, patch.Action}));
  const int64_t offset = patch.Offset != 0 ? patch.Offset : (patch.Start > 0 ? patch.Start : 0);
  const int64_t length = patch.Length != 0 ? patch.Length : (patch.Size > 0 ? patch.Size : 0);
  if (op.empty()) op = length < 1 ? "flush" : "zero";

  SessionRef session;
  if (base::Error err = getSession(*desc, &session)) {
    http::Text(c, 502, err.text());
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
    http::Text(c, 502, err.text());
    return;
  }
  http::Status(c, 200);
}

}  // namespace vexlin::server
