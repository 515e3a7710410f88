// WritePipeline: one caller's asynchronous writes to one Client at consecutive offsets,
// kWritesInFlight at most: a held upload body written at once (Client::writeFrom), or
// one written piece by piece while it arrives (WriteStream). Each piece goes out in
// writes of up to kWriteChunkBytes, sent from the piece's own memory, which its owner
// keeps alive for as long as libnbd may still send it.
//
// The first failure (a write refused at submission, or one the server failed) ends the
// pipeline: nothing more is handed over, and the bytes written are those of the writes
// before the failed one. Each call takes the Client the writes went to, which must still
// be there (the caller's lock keeps it); a pipeline whose Client is gone is abandoned
// instead, as the tickets of a gone Client may not be awaited. One caller at a time.
#pragma once

#include <cstdint>
#include <deque>

#include "internal/base/error.h"
#include "internal/nbd/client.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {

class WritePipeline {
 public:
  explicit WritePipeline(int64_t offset) : next_(offset) {}

  // Hands `piece` over as the bytes after those handed over before, waiting for the
  // oldest write whenever kWritesInFlight are in flight. Returns the pipeline's failure
  // once it has one.
  base::Error Add(Client& client, const HeldBytes& piece);
  // Retires the oldest writes that have finished, without waiting for any; returns the
  // pipeline's failure.
  base::Error RetireFinished(Client& client);
  // Awaits every write in flight; returns the pipeline's failure.
  base::Error Drain(Client& client);
  // Forgets the writes in flight unawaited: their Client is gone, and with it every use
  // libnbd could make of their bytes. `why` becomes the failure if there was none.
  void Abandon(base::Error why);

  bool Idle() const { return inflight_.empty(); }
  int64_t Written() const { return written_; }
  const base::Error& Err() const { return err_; }

 private:
  // Awaits the oldest write in flight.
  void RetireOldest(Client& client);

  struct Write {
    Client::ReadTicket ticket;
    int64_t n;
  };
  std::deque<Write> inflight_;
  int64_t next_;  // the offset of the next byte handed over
  int64_t written_ = 0;
  base::Error err_;
};

}  // namespace vexlin::nbd
