// What the transfer service asks of a Session to answer for the image itself: its
// allocation, and reads whose buffers go on to be hashed (the checksum).
#include <algorithm>
#include <deque>

#include "internal/nbd/block_status.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/piece_taker.h"
#include "internal/nbd/session.h"
#include "internal/nbd/session_impl.h"
#include "internal/nbd/stats.h"

namespace vexlin::nbd {

base::Error Session::BlockStatus(int64_t offset, int64_t length, std::vector<AllocationRun>* runs) {
  return impl_->withSharedClient(*this, [&](Client& client) {
    return client.BlockStatus(offset, length, kBlockStatusRunsAtOnce, runs);
  });
}

base::Error Session::ReadRangeHandOver(int64_t offset, int64_t length, int64_t pieceBytes,
                                       std::vector<DataBuffer>& pieces, PieceTaker& take) {
  if (length <= 0) {
    return length < 0 ? ReadRange(offset, length, nullptr) : base::Error{};
  }
  const int64_t piece = std::min(pieceBytes, kMaxReadRequestBytes);
  bool roomy = !pieces.empty() && piece > 0;
  for (const DataBuffer& b : pieces) roomy = roomy && static_cast<int64_t>(b.Capacity()) >= piece;
  if (!roomy) return ErrNoReadBuffer(offset, length);

  struct InFlight {
    Client::ReadTicket ticket;
    size_t index = 0;  // into pieces
    int64_t at = 0;
    int64_t n = 0;
  };
  std::deque<size_t> idle;
  for (size_t i = 0; i < pieces.size(); ++i) idle.push_back(i);
  std::deque<InFlight> reading;
  int64_t asked = 0;
  for (int64_t delivered = 0; delivered < length;) {
    InFlight head;
    base::Error err;
    {
      // As in ReadRangeTo: held while reads are handed over and awaited, never while
      // the taker has a piece.
      ReaderLock lock(impl_->mu);
      if (!impl_->client) return ErrSessionClosed();
      Client& client = *impl_->client;
      while (!err && !idle.empty() && asked < length) {
        const size_t index = idle.front();
        const int64_t n = std::min(piece, length - asked);
        Client::ReadTicket ticket;
        err = client.StartRead(offset + asked, n, &pieces[index], &ticket);
        if (!err) {
          reading.push_back({std::move(ticket), index, offset + asked, n});
          idle.pop_front();
          asked += n;
        }
      }
      if (!err) {
        head = std::move(reading.front());
        reading.pop_front();
        err = client.FinishRead(head.ticket, &pieces[head.index]);
      }
      err = impl_->Failure(std::move(err));
    }
    CountOperation(Operation::kRead, static_cast<bool>(err));
    if (err) {
      Abort();
      return err;
    }
    CountBytesRead(head.n);
    if (base::Error terr = take.Take(head.at, head.n, &pieces[head.index])) return terr;
    if (static_cast<int64_t>(pieces[head.index].Capacity()) < piece) {
      return ErrNoReadBuffer(head.at, head.n);
    }
    idle.push_back(head.index);
    delivered += head.n;
  }
  return {};
}

}  // namespace vexlin::nbd
