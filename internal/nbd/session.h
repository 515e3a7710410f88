// Session: the NBD connection of one transfer as the transfer service sees it. It
// holds one client (one libnbd connection with its background read loop) behind a
// writer-preferring reader-writer lock: reads and writes of data share it, while
// Flush, ZeroRange, Close and Abort take it exclusively. Any failed operation drops
// the connection; a Session that is not alive never becomes alive again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vexlin::nbd {

// The one shared error of every operation that finds its connection gone; its text is
// "nbd session is closed". Compare with Error::Is.
const base::Error& ErrSessionClosed();

// Where a read's bytes go: one Write per successful read, taking all the bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error Write(const char* data, size_t n) = 0;
};

// One read from a ByteSource.
struct SourceRead {
  size_t n = 0;      // bytes placed
  bool eof = false;  // the source has ended (may come with n > 0)
  base::Error err;   // the source failed
};

// Where a write's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual SourceRead Read(char* buf, size_t n) = 0;
  // All the bytes the source has left, when it already holds them in memory and cannot
  // fail; a write then sends its chunks straight from there instead of copying each one
  // into a buffer of its own. Consumes them. Sources that read from elsewhere keep this.
  virtual std::optional<std::string_view> TakeHeld() { return std::nullopt; }
};

class Client;

class Session {
 public:
  // Dials `uri`; on failure returns the dial's error unchanged and leaves *out empty.
  static base::Error NewSession(const std::string& uri, std::shared_ptr<Session>* out);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True while the connection is held.
  bool Alive();
  // Reads `length` bytes at `offset` and hands them to `dest` in one write.
  base::Error ReadRangeTo(int64_t offset, int64_t length, ByteSink& dest);
  // Writes the whole source at `offset` in 1 MiB writes; returns the bytes written.
  std::pair<int64_t, base::Error> WriteFrom(int64_t offset, ByteSource& src);
  base::Error Flush();
  base::Error ZeroRange(int64_t offset, int64_t length);
  // Orderly disconnect; returns the shutdown's error. Harmless when not alive.
  base::Error Close();
  // Drops the connection without a disconnect. Always returns success.
  base::Error Abort();

 private:
  explicit Session(std::unique_ptr<Client> client);
  // Tests look at the lock's queue to order their steps.
  friend class SessionTestPeer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Alive for a possibly missing Session: false for null.
inline bool Alive(const std::shared_ptr<Session>& s) { return s && s->Alive(); }

}  // namespace vexlin::nbd
