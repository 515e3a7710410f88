// The operations of a Client that change the export: writes, zeroing and flush. Bytes a
// source holds in memory are written asynchronously through the read loop; the rest run
// on the caller's thread and take mu_ around each libnbd call only, so the read loop and
// other callers get the connection between two chunks.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/write_pipeline.h"

namespace vexlin::nbd {

namespace {

struct Filled {
  size_t n = 0;
  bool eof = false;
  base::Error err;
};

// Fills `buf` from `src` as far as the source allows. End-of-input that comes with data
// is held back and reported by the next call, with 0 bytes. A read that places nothing
// and reports nothing ends the filling early.
Filled ReadUpToFull(ByteSource& src, char* buf, size_t size) {
  Filled f;
  while (f.n < size) {
    SourceRead r = src.Read(buf + f.n, size - f.n);
    f.n += r.n;
    if (r.err) {
      f.err = std::move(r.err);
      return f;
    }
    if (r.eof) {
      f.eof = f.n == 0;
      return f;
    }
    if (r.n == 0) break;
  }
  return f;
}

}  // namespace

std::pair<int64_t, base::Error> Client::writeFrom(int64_t offset, ByteSource& src) {
  if (std::optional<std::vector<HeldBytes>> held = src.TakeHeld()) return WriteHeld(offset, *held);
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kWriteChunkBytes);
  int64_t cur = offset;
  int64_t written = 0;
  int emptyReads = 0;
  for (;;) {
    Filled f = ReadUpToFull(src, buf.get(), kWriteChunkBytes);
    if (f.n > 0) {
      if (base::Error err = Pwrite(buf.get(), f.n, cur, "nbd_pwrite")) return {written, err};
      written += static_cast<int64_t>(f.n);
      cur += static_cast<int64_t>(f.n);
    }
    if (f.eof) return {written, {}};
    if (f.err) return {written, f.err};
    // A source that neither delivers nor ends would keep this loop going for ever.
    emptyReads = f.n == 0 ? emptyReads + 1 : 0;
    if (emptyReads >= kEmptySourceReadLimit) {
      return {written,
              base::Error::New(base::Format("write source returned no data %d times in a row",
                                            kEmptySourceReadLimit))};
    }
  }
}

// The chunks the loop above would write for a source holding its bytes, sent from the
// source's memory (for an 8 MiB upload body that saves copying every byte once more) and
// asynchronously, writesInFlight at a time, through the read loop: the chunks of one
// upload, and of every upload on the connection, overlap at the server instead of
// waiting for each other's round trips. Whatever fails, every chunk handed over is
// awaited before this returns, and its piece's owner keeps the bytes alive even past
// that. The bytes written are those of the chunks before the first that failed.
std::pair<int64_t, base::Error> Client::WriteHeld(int64_t offset,
                                                  const std::vector<HeldBytes>& held) {
  WritePipeline pipeline(offset);
  for (const HeldBytes& piece : held) {
    if (pipeline.Add(*this, piece)) break;
  }
  pipeline.Drain(*this);
  return {pipeline.Written(), pipeline.Err()};
}

base::Error Client::Pwrite(const char* buf, size_t length, int64_t offset, const char* operation) {
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  for (int attempt = 0;; attempt++) {
    if (Libnbd().pwrite(handle_, buf, length, static_cast<uint64_t>(offset), 0) != -1) {
      Acked();
      return {};
    }
    int errnoValue = Libnbd().get_errno();
    if (errnoValue == kEINTR && attempt < pwriteInterruptedRetryCount) continue;
    return libnbdErrorFromErrno(operation, errnoValue,
                                "offset=%" PRId64 " length=%" PRId64 " attempt=%d", offset,
                                static_cast<int64_t>(length), attempt + 1);
  }
}

base::Error Client::writeZeroes(int64_t offset, int64_t length) {
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  if (Libnbd().zero(handle_, static_cast<uint64_t>(length), static_cast<uint64_t>(offset), 0) ==
      -1) {
    return libnbdErrorf("nbd_zero", "offset=%" PRId64 " length=%" PRId64, offset, length);
  }
  Acked();
  return {};
}

base::Error Client::writeZeroFallback(int64_t offset, int64_t length) {
  if (base::Error err = WriteZeros(offset, length)) return err;
  return Flush();
}

base::Error Client::WriteZeros(int64_t offset, int64_t length) {
  std::unique_ptr<char[]> zeros = std::make_unique<char[]>(defaultZeroChunkBytes);
  int64_t remaining = length;
  int64_t cur = offset;
  while (remaining > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(remaining, defaultZeroChunkBytes));
    base::Error err = Pwrite(zeros.get(), chunk, cur, "nbd_pwrite zero fallback");
    remaining -= static_cast<int64_t>(chunk);
    cur += static_cast<int64_t>(chunk);
    if (err) return err;
  }
  return {};
}

base::Error Client::Flush() {
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  // A server that offers no flush is taken to make each write durable as it answers
  // it (a read-only export among them): there is nothing to ask, for a zero, a PATCH
  // flush and a close alike.
  if (Libnbd().can_flush(handle_) == 0) return {};
  if (Libnbd().flush(handle_, 0) == -1) return FlushFailure(LibnbdError("nbd_flush"));
  return {};
}

base::Error Client::FlushBefore(std::chrono::steady_clock::time_point deadline) {
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  // As Flush: a server without flush has nothing to make durable.
  if (Libnbd().can_flush(handle_) == 0) return {};
  int64_t cookie = Libnbd().aio_flush(handle_, nbd_completion_callback{}, 0);
  if (cookie == -1) return FlushFailure(LibnbdError("nbd_flush"));
  // A flush the server did not answer in time may have failed as well as not.
  return FlushFailure(WaitCommand(cookie, deadline, "nbd_flush"));
}

base::Error Client::WaitCommand(int64_t cookie, std::chrono::steady_clock::time_point deadline,
                                const char* operation) {
  for (;;) {
    int completed = Libnbd().aio_command_completed(handle_, static_cast<uint64_t>(cookie));
    if (completed == -1) return LibnbdError(operation);
    if (completed == 1) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error::New(
          base::Format("%s failed: the server did not answer in time", operation));
    }
    if (Libnbd().poll(handle_, kDialPollMillis) == -1 && Libnbd().get_errno() != kEINTR) {
      return LibnbdError(operation);
    }
  }
}

}  // namespace vexlin::nbd
