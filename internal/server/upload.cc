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
#include "internal/nbd/data_buffer.h"
#include "internal/server/server.h"

namespace vexlin::server {
namespace {

// Upload bodies are held whole in memory so a failed write can be repeated; this
// bounds what one request may hold.
constexpr int64_t kMaxUploadBytes = 67108864;
// Patch bodies are small JSON records; this bounds what a reader may buffer.
constexpr int64_t kPatchBodyLimit = 4194304;
constexpr auto kUploadRetryDelay = std::chrono::milliseconds(200);
// A Content-Range that names no readable start: the body is refused unread.
constexpr const char* kBadContentRange =
    "invalid Content-Range header: want \"bytes START-END/TOTAL\"";

// Marks a body that could not be held for want of memory: the agent's fault, not the
// client's.
const base::Error& ErrNoMemory() {
  static const base::Error kErr = base::Error::New("out of memory");
  return kErr;
}

// A body that would take the process's data budget past its bound.
const base::Error& ErrBudgetExhausted() {
  static const base::Error kErr = base::Error::New(kBusyText);
  return kErr;
}

// The request body, held whole so that a failed write can be repeated. It grows as
// bytes arrive, one piece of writeChunkBytes at a time, so a client that declares a
// large body and sends little makes the agent hold little; every piece is counted
// against the process's data budget first. Its memory comes from the pool the NBD reads
// use: a stream of 8 MiB uploads then reuses a few buffers instead of mapping, faulting
// in and zeroing fresh pages for every request. Pieces are whole write chunks, so the
// writes are the same as for a body in one buffer.
class HeldBody {
 public:
  explicit HeldBody(DataBudget& budget) : share_(budget) {}

  // The pieces as a write takes them; each shares its buffer, so that bytes of a write
  // that libnbd may still send outlive this body.
  std::vector<nbd::HeldBytes> Pieces() const {
    std::vector<nbd::HeldBytes> out;
    out.reserve(pieces_.size());
    for (const Piece& p : pieces_) out.push_back({{p.buf->Data(), p.size}, p.buf});
    return out;
  }
  size_t Size() const { return total_; }

  // Reads the whole body; the error of a failed read, ErrBodyTooLarge past the bound,
  // errNoMemory or errBudgetExhausted when no room can be had for the next piece.
  base::Error ReadFrom(http::Request& request) {
    http::LimitedBody body(*request.body, kMaxUploadBytes);
    const int64_t declared = request.contentLength;
    for (;;) {
      if (pieces_.empty() || pieces_.back().size == pieces_.back().capacity) {
        // Bytes are flowing and more are declared: the next piece is made at once and
        // filled straight from the connection.
        if (!pieces_.empty() && declared >= 0 && total_ < static_cast<uint64_t>(declared)) {
          if (base::Error err = AddPiece(declared)) return err;
          continue;
        }
        // The first piece waits for the first bytes, and at a declared end or without a
        // declared length, look for more before making room: a client that sends nothing
        // holds nothing, and the end of a body costs no piece.
        char probe[4096];
        http::BodyRead r = body.Read(probe, sizeof probe);
        if (r.n > 0) {
          if (base::Error err = Append(probe, r.n, declared)) return err;
        }
        if (r.err) return r.err;
        if (r.eof) return {};
        continue;
      }
      Piece& last = pieces_.back();
      http::BodyRead r = body.Read(last.buf->Data() + last.size, last.capacity - last.size);
      last.size += r.n;
      total_ += r.n;
      if (r.err) return r.err;
      if (r.eof) return {};
    }
  }

 private:
  struct Piece {
    std::shared_ptr<nbd::DataBuffer> buf;
    size_t capacity = 0;  // what the piece may take: a write chunk, or less at the end
    size_t size = 0;
  };

  // Makes room for the next piece: a whole write chunk, or what is left of a declared
  // length when that is less.
  base::Error AddPiece(int64_t declared) {
    size_t capacity = nbd::kWriteChunkBytes;
    if (declared >= 0 && static_cast<uint64_t>(declared) > total_) {
      capacity = std::min<size_t>(capacity, static_cast<size_t>(declared) - total_);
    }
    if (!share_.GrowTo(static_cast<int64_t>(total_ + capacity))) return ErrBudgetExhausted();
    nbd::DataBuffer buf = nbd::DataBuffer::Allocate(capacity);
    if (!buf) {
      return base::Error::Wrap(
          base::Format("cannot allocate upload buffer: length=%zu", total_ + capacity),
          ErrNoMemory());
    }
    pieces_.push_back({std::make_shared<nbd::DataBuffer>(std::move(buf)), capacity, 0});
    return {};
  }

  // Adds bytes in new pieces as needed.
  base::Error Append(const char* data, size_t n, int64_t declared) {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size == pieces_.back().capacity) {
        if (base::Error err = AddPiece(declared)) return err;
      }
      Piece& last = pieces_.back();
      size_t take = std::min(n, last.capacity - last.size);
      std::memcpy(last.buf->Data() + last.size, data, take);
      last.size += take;
      total_ += take;
      data += take;
      n -= take;
    }
    return {};
  }

  BudgetShare share_;
  std::vector<Piece> pieces_;
  size_t total_ = 0;
};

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

void Server::handleUpload(http::Context& c, const DescriptorRef& desc,
                          ProgressScope& /*progress*/) {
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
  desc->progress->AddBytesWritten(static_cast<int64_t>(body.Size()));
  http::Status(c, 200);
}

std::pair<int64_t, base::Error> Server::writeUploadWithRetry(
    const TransferDescriptor& desc, int64_t offset, const std::vector<nbd::HeldBytes>& body,
    size_t length) {
  base::Error last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SessionRef session;
    last = registry_.getSession(desc, &session);
    if (!last) {
      BodySource src(body);
      auto [written, err] = session->WriteFrom(offset, src);
      if (!err) return {written, {}};
      registry_.discardSession(desc.TransferID, session);
      log::Printf("upload failed transfer=%s offset=%lld length=%zu attempt=%d: %s",
                  desc.TransferID.c_str(), static_cast<long long>(offset), length, attempt,
                  err.Text().c_str());
      last = err;
    }
    if (attempt == 1) {
      std::this_thread::sleep_for(kUploadRetryDelay);
      metrics_.UploadRetried();
    }
  }
  return {0, last};
}

void Server::handlePatch(http::Context& c, const DescriptorRef& desc, ProgressScope& /*progress*/) {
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
  if (base::Error err = registry_.getSession(*desc, &session)) {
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
    registry_.discardSession(desc->TransferID, session);
    http::Text(c, 502, err.Text());
    return;
  }
  http::Status(c, 200);
}

}  // namespace vexlin::server
