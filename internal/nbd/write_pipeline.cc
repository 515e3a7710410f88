/*
 * Cuts pieces into chunks, keeps their tickets in a queue and settles them strictly from the
 * front. Add fills the queue; RetireFinished and Drain empty it through RetireOldest. Once err_ is
 * set it stays, and it stops Add.
 */
#include "internal/nbd/write_pipeline.h"

#include <algorithm>
#include <utility>

namespace vexlin::nbd {

base::Error WritePipeline::Add(Client& client, const HeldBytes& piece) {
  size_t pos = 0;
  while (!err_ && pos < piece.bytes.size()) {
    if (inflight_.size() >= kWritesInFlight) {
      RetireOldest(client);
      // The retired write may have set err_, so the loop's condition is tested again before more
      // is sent.
      continue;
    }
    const auto n = static_cast<int64_t>(std::min(kWriteChunkBytes, piece.bytes.size() - pos));
    Client::ReadTicket ticket;
    if (base::Error err =
            client.StartWrite(next_, n, piece.bytes.data() + pos, piece.owner, &ticket)) {
      err_ = std::move(err);
      break;
    }
    inflight_.push_back({std::move(ticket), n});
    next_ += n;
    pos += static_cast<size_t>(n);
  }
  return err_;
}

base::Error WritePipeline::RetireFinished(Client& client) {
  while (!inflight_.empty() && client.WriteFinished(inflight_.front().ticket)) {
    RetireOldest(client);
  }
  return err_;
}

base::Error WritePipeline::Drain(Client& client) {
  while (!inflight_.empty()) RetireOldest(client);
  return err_;
}

void WritePipeline::Abandon(base::Error why) {
  inflight_.clear();
  if (!err_) err_ = std::move(why);
}

void WritePipeline::RetireOldest(Client& client) {
  base::Error err = client.FinishWrite(inflight_.front().ticket);
  // After a failure later writes are still awaited but not counted: if the second of three fails,
  // written_ holds only the first.
  if (!err_) {
    if (err) {
      err_ = std::move(err);
    } else {
      written_ += inflight_.front().n;
    }
  }
  inflight_.pop_front();
}

}  // namespace vexlin::nbd
