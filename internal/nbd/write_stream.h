// WriteStream: a write to a Session made while its bytes are still arriving, as an
// upload's body does: each piece goes to the server as soon as the caller has it, and
// the caller goes back for the next one while the server writes. Up to kWritesInFlight
// writes of the stream are in flight at once (see WritePipeline).
//
// The Session's shared lock is held only to hand a piece over and, when the stream is
// full, to await its oldest write; never between two pieces, where the caller waits on
// someone else (an HTTP client) for as long as that takes. A flush, zero or close of the
// Session may therefore run between two pieces while writes of the stream are still in
// flight; it awaits their answers before it flushes, so that its flush covers them. A
// close or an abort then takes the connection, and the stream fails with
// ErrSessionClosed.
//
// The first failure ends the stream: the writes still in flight are awaited, the
// connection is dropped as after any failed write, and every later call returns that
// failure. One caller; the Session must outlive the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/base/error.h"
#include "internal/nbd/session.h"
#include "internal/nbd/write_pipeline.h"

namespace vexlin::nbd {

class WriteStream {
 public:
  // The stream's first byte goes to `offset`.
  WriteStream(Session& session, int64_t offset);
  // Awaits the writes still in flight, as Finish does.
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Hands `piece` over as the bytes after the previous piece's; its owner keeps them
  // alive until libnbd is done with them. Waits only on the server, for room among the
  // writes in flight. Returns the stream's failure, if it has failed.
  base::Error Write(const HeldBytes& piece);
  // Awaits every write in flight. Returns the bytes written from the stream's start
  // (those before its first failed write) and its failure.
  std::pair<int64_t, base::Error> Finish();

 private:
  // Runs `step` on the Session's client under the shared lock; a failure ends the stream.
  template <typename Step>
  base::Error Run(Step step);

  Session& session_;
  // The connection the stream writes to, taken at its first piece.
  struct Lane;
  std::unique_ptr<Lane> lane_;
  WritePipeline pipeline_;
  base::Error err_;       // as the caller sees it (a close names itself)
  bool counted_ = false;  // Finish has counted the stream for the metrics
};

}  // namespace vexlin::nbd
