#include "internal/nbd/session.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "internal/base/strings.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"
#include "internal/nbd/piece_taker.h"
#include "internal/nbd/session_impl.h"
#include "internal/nbd/stats.h"

namespace vexlin::nbd {

namespace {

using Clock = std::chrono::steady_clock;

// What a close gives the requests in progress before it interrupts them.
constexpr auto kCloseLockGrace = std::chrono::seconds(2);
// An orderly disconnect gets at least this long, even past the close's deadline (the
// stop sequence closes many sessions against one deadline).
constexpr auto kMinimumDisconnectTime = std::chrono::milliseconds(250);
// What giving back idle connections waits for the Session's lock, and for the flush
// of what a connection carries unflushed.
constexpr auto kShedLockWait = std::chrono::milliseconds(500);
constexpr auto kShedFlushTime = std::chrono::seconds(2);

// A close that could not wait for the requests holding the connection.
base::Error ErrCloseInterrupted() {
  return base::Error::New(
      base::Format("nbd connection dropped: requests in progress did not finish within %llds",
                   static_cast<long long>(kCloseLockGrace.count())));
}

}  // namespace

Session::Session(std::vector<std::unique_ptr<Client>> clients, std::shared_ptr<LostWrites> lost)
    : impl_(std::make_unique<Impl>()) {
  impl_->lost = lost ? std::move(lost) : std::make_shared<LostWrites>();
  impl_->multiConn = clients.front()->CanMultiConn();
  impl_->exportSize = clients.front()->ExportSize();
  std::vector<Impl::ConnectionRef> conns;
  for (std::unique_ptr<Client>& client : clients) {
    impl_->lost->Opened();
    CountConnections(1);
    client->NumberAcks(&impl_->lost->Sequence());
    conns.push_back(std::make_shared<Impl::Connection>(std::move(client)));
  }
  {
    base::MutexLock lock(impl_->interruptMu);
    impl_->interruptible = conns;
  }
  WriterLock lock(impl_->mu);
  impl_->conns = std::move(conns);
}

Session::~Session() {
  // A Session dropped while alive still owns open connections and running loops.
  WriterLock lock(impl_->mu);
  impl_->abortLocked();
}

base::Error Session::NewSession(const std::string& uri, std::shared_ptr<Session>* out,
                                const std::atomic<bool>* cancel, std::shared_ptr<LostWrites> lost,
                                const DialOptions& options, int connections) {
  std::vector<std::unique_ptr<Client>> clients(1);
  base::Error err = Client::dial(uri, &clients.front(), cancel, options);
  CountDial(static_cast<bool>(err));
  if (err) return err;
  // More connections only where the server promises that a flush on one covers the
  // writes of all; without that promise a flush could not answer for the transfer.
  // A connection the server will not take (one that serves a single client, say)
  // leaves the transfer with those it has.
  if (connections > 1 && clients.front()->CanMultiConn()) {
    for (int i = 1; i < connections; ++i) {
      std::unique_ptr<Client> extra;
      base::Error extraErr = Client::dial(uri, &extra, cancel, options, kExtraDialTimeout);
      CountDial(static_cast<bool>(extraErr));
      if (extraErr) {
        if (options.onCrowded) options.onCrowded();
        break;
      }
      clients.push_back(std::move(extra));
    }
  }
  *out = std::shared_ptr<Session>(new Session(std::move(clients), std::move(lost)));
  return {};
}

bool Session::Alive() { return impl_->alive.load(std::memory_order_acquire); }

bool Session::Unflushed() const { return impl_->UnflushedThroughUnlocked() > 0; }

size_t Session::Connections() {
  ReaderLock lock(impl_->mu);
  return impl_->conns.size();
}

int64_t Session::ExportSize() const { return impl_->exportSize; }

void Session::ShedIdleExtras() {
  if (!impl_->mu.try_lock_until(Clock::now() + kShedLockWait)) return;  // busy: next time
  std::vector<Impl::ConnectionRef>& conns = impl_->conns;
  for (size_t i = conns.size(); i-- > 1;) {
    const Impl::ConnectionRef c = conns[i];
    // A request holds it across pieces: taking it from under the request would fail it.
    if (c->users.load(std::memory_order_acquire) > 0) continue;
    Client& client = *c->client;
    if (c->Unflushed()) {
      // What the server acknowledged here is made durable before the connection goes;
      // one that cannot be flushed stays, for the Session's own flush to answer for.
      const Clock::time_point deadline = Clock::now() + kShedFlushTime;
      if (!client.AwaitWrites(deadline)) continue;
      const uint64_t through = impl_->lost->Sequence().load(std::memory_order_acquire);
      base::Error err = client.FlushBefore(deadline);
      CountOperation(Operation::kFlush, static_cast<bool>(err));
      if (err) continue;
      if (impl_->multiConn) impl_->lost->Cover(through);
      c->flushedThrough.store(through, std::memory_order_release);
    }
    client.Disconnect(Clock::now() + kMinimumDisconnectTime);
    {
      base::MutexLock lock(impl_->interruptMu);
      auto& list = impl_->interruptible;
      list.erase(std::remove(list.begin(), list.end(), c), list.end());
    }
    impl_->Release(*c);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  }
  impl_->mu.unlock();
}

base::Error Session::RecordedLoss() const { return impl_->lost->Why(); }

base::Error Session::TransferLoss(std::chrono::steady_clock::time_point deadline) {
  size_t mine = 0;
  {
    ReaderLock lock(impl_->mu);
    mine = impl_->conns.size();
  }
  return impl_->lost->SettleBut(static_cast<int64_t>(mine), deadline);
}

base::Error Session::ReadRange(int64_t offset, int64_t length, DataBuffer* buf) {
  base::Error err = impl_->withSharedClient(
      *this, [&](Client& client) { return client.ReadAt(offset, length, buf); });
  CountOperation(Operation::kRead, static_cast<bool>(err));
  if (!err && length > 0) CountBytesRead(length);
  return err;
}

namespace {

// A ByteSink as a PieceTaker: it is done with each piece when its write returns, so the
// buffer stays where it is for the next read.
class SinkTaker : public PieceTaker {
 public:
  explicit SinkTaker(ByteSink& dest) : dest_(dest) {}
  base::Error Take(int64_t /*offset*/, int64_t n, DataBuffer* buf) override {
    return dest_.Write(buf->Data(), static_cast<size_t>(n));
  }

 private:
  ByteSink& dest_;
};

}  // namespace

base::Error Session::ReadRangeTo(int64_t offset, int64_t length, std::vector<DataBuffer>& pieces,
                                 ByteSink& dest) {
  int64_t piece = kMaxReadRequestBytes;
  for (const DataBuffer& b : pieces) piece = std::min(piece, static_cast<int64_t>(b.Capacity()));
  SinkTaker take(dest);
  return ReadRangeHandOver(offset, length, piece, pieces, take);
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
  // Every read of the range goes to one connection, which the tickets belong to.
  std::optional<Impl::Use> use;
  for (int64_t delivered = 0; delivered < length;) {
    InFlight head;
    base::Error err;
    {
      // Held while reads are handed over and awaited, never while the taker has a
      // piece (a write to an HTTP client, say): the Client, which the tickets belong
      // to, stays until it is released.
      ReaderLock lock(impl_->mu);
      if (impl_->conns.empty()) return ErrSessionClosed();
      if (!use) use.emplace(impl_->Pick());
      Client& client = *use->Conn()->client;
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
      err = Impl::Failure(client, std::move(err));
    }
    CountOperation(Operation::kRead, static_cast<bool>(err));
    if (err) {
      Abort();
      return err;
    }
    CountBytesRead(head.n);
    // After the lock is released: a taker that is slow holds up nobody else.
    if (base::Error terr = take.Take(head.at, head.n, &pieces[head.index])) return terr;
    if (static_cast<int64_t>(pieces[head.index].Capacity()) < piece) {
      return ErrNoReadBuffer(head.at, head.n);
    }
    idle.push_back(head.index);
    delivered += head.n;
  }
  return {};
}

base::Error Session::ReadRangeTo(int64_t offset, int64_t length, ByteSink& dest) {
  std::vector<DataBuffer> pieces;
  const ReadPieces layout = ReadPiecesFor(length);
  for (int64_t i = 0; i < layout.count; ++i) {
    pieces.push_back(DataBuffer::Allocate(static_cast<size_t>(layout.bytes)));
    if (!pieces.back()) return ErrNoReadBuffer(offset, length);
  }
  return ReadRangeTo(offset, length, pieces, dest);
}

std::pair<int64_t, base::Error> Session::WriteFrom(int64_t offset, ByteSource& src) {
  int64_t written = 0;
  base::Error err = impl_->withSharedClient(*this, [&](Client& client) {
    auto [n, writeErr] = client.writeFrom(offset, src);
    written = n;
    return writeErr;
  });
  CountOperation(Operation::kWrite, static_cast<bool>(err));
  CountBytesWritten(written);
  return {written, err};
}

base::Error Session::Flush() {
  WriterLock lock(impl_->mu);
  if (impl_->conns.empty()) return ErrSessionClosed();
  base::Error err = impl_->Failure(impl_->FlushLocked(Clock::time_point::max(), false));
  if (err) {
    // The flush itself failed: final for the transfer when it had acknowledged writes
    // to make durable, and there is no second one to try before the connections go. A
    // flush cut short by a close leaves its writes to the close's account.
    impl_->RecordLoss(err);
    impl_->abortLocked();
    return err;
  }
  return {};
}

base::Error Session::Impl::FlushLocked(Clock::time_point deadline, bool committing) {
  if (conns.empty()) return ErrSessionClosed();
  for (const ConnectionRef& c : conns) {
    if (!c->client->AwaitWrites(deadline)) {
      return base::Error::New("nbd_flush failed: writes in flight did not complete in time");
    }
  }
  // Every write numbered up to here has its acknowledgement, and none starts meanwhile.
  const uint64_t through = lost->Sequence().load(std::memory_order_acquire);
  std::vector<ConnectionRef> targets;
  if (multiConn) {
    // One flush covers every connection's writes; a connection known dead could not
    // carry it, and a live one may.
    ConnectionRef target = conns.front();
    for (const ConnectionRef& c : conns) {
      if (c->client->Usable()) {
        target = c;
        break;
      }
    }
    targets.push_back(std::move(target));
  } else {
    targets = conns;
  }
  for (const ConnectionRef& c : targets) {
    base::Error err = committing ? c->client->FlushBefore(deadline) : c->client->Flush();
    CountOperation(Operation::kFlush, static_cast<bool>(err));
    if (err) return err;
    if (!multiConn) c->flushedThrough.store(through, std::memory_order_release);
  }
  if (multiConn) {
    for (const ConnectionRef& c : conns)
      c->flushedThrough.store(through, std::memory_order_release);
    lost->Cover(through);
  }
  return {};
}

void Session::Impl::DropLocked() {
  if (!conns.empty() && UnflushedThroughLocked() > 0) {
    if (base::Error err = FlushLocked(Clock::now() + kCloseTimeout, true)) RecordLoss(err);
  }
  abortLocked();
}

base::Error Session::ZeroRange(int64_t offset, int64_t length) {
  WriterLock lock(impl_->mu);
  if (impl_->conns.empty()) return ErrSessionClosed();
  Client& client = *impl_->Pick()->client;
  // A write in flight over the range reaches the server before the zero does.
  for (const Impl::ConnectionRef& c : impl_->conns)
    c->client->AwaitWrites(Clock::time_point::max());
  base::Error err;
  int64_t done = 0;
  do {  // once even for an empty range, as the server has the last word on it
    const int64_t count = std::min(length - done, kMaxZeroRequestBytes);
    if (client.writeZeroes(offset + done, count)) {
      // The server refused nbd_zero (or it failed): that error is dropped, and this
      // piece's zeros are written instead.
      err = client.WriteZeros(offset + done, count);
    }
    done += count;
  } while (!err && done < length);
  // The zero's own flush covers every write of the transfer acknowledged before it.
  if (!err) err = impl_->FlushLocked(Clock::time_point::max(), false);
  err = impl_->Failure(std::move(err));
  CountOperation(Operation::kZero, static_cast<bool>(err));
  if (err) {
    if (err.Is(ErrFlushFailed())) {
      // No second flush on a connection whose flush failed.
      impl_->RecordLoss(err);
      impl_->abortLocked();
    } else {
      impl_->DropLocked();
    }
    return err;
  }
  return {};
}

base::Error Session::Close() { return Close(Clock::now() + kCloseTimeout); }

base::Error Session::Close(Clock::time_point deadline) {
  return CloseBefore(deadline, /*flushFirst=*/false);
}

base::Error Session::FlushAndClose(Clock::time_point deadline) {
  return CloseBefore(deadline, /*flushFirst=*/true);
}

base::Error Session::CloseBefore(Clock::time_point deadline, bool flushFirst) {
  if (!impl_->mu.try_lock_until(std::min(deadline, Clock::now() + kCloseLockGrace))) {
    // Requests of this transfer hold the connections and do not finish: a server that
    // stopped answering, or one too slow to wait for. Make them fail, then drop them.
    const uint64_t unflushed = impl_->UnflushedThroughUnlocked();
    InterruptUnlocked(/*closing=*/true);
    WriterLock lock(impl_->mu);
    // Requests that only read lose nothing by being cut; acknowledged writes not yet
    // flushed may. The requests it cut may have released the connections already: they
    // leave what they left unflushed to this account (`cut`).
    base::Error err;
    if (flushFirst && unflushed > 0) {
      err = ErrCloseInterrupted();
      impl_->RecordLoss(err, unflushed);
    }
    impl_->abortLocked();
    return err;
  }
  base::Error err = impl_->CloseLocked(deadline, flushFirst);
  impl_->mu.unlock();
  return err;
}

base::Error Session::Impl::CloseLocked(Clock::time_point deadline, bool flushFirst) {
  // Connections dropped already have left their account in `lost`.
  if (conns.empty()) return {};
  base::Error flushErr;
  if (flushFirst && UnflushedThroughLocked() > 0) {
    flushErr = FlushLocked(deadline, true);
    if (flushErr) RecordLoss(flushErr);
  }
  base::Error disconnectErr;
  if (!flushErr) {
    // One bound for all of them: a silent server costs the close that once.
    const Clock::time_point until = std::max(deadline, Clock::now() + kMinimumDisconnectTime);
    for (const ConnectionRef& c : conns) {
      base::Error err = c->client->Disconnect(until);
      if (!disconnectErr) disconnectErr = std::move(err);
    }
  }
  abortLocked();
  return flushFirst ? flushErr : disconnectErr;
}

base::Error Session::Abort() {
  const uint64_t unflushed = impl_->UnflushedThroughUnlocked();
  if (unflushed > 0 && !impl_->cut.load(std::memory_order_acquire)) {
    // Acknowledged writes not yet flushed ride on these connections: while they may
    // still take a flush, they get one before they go. No new request picks the
    // Session up meanwhile.
    impl_->alive.store(false, std::memory_order_release);
    if (impl_->mu.try_lock_until(Clock::now() + kCloseLockGrace)) {
      impl_->DropLocked();
      impl_->mu.unlock();
      return {};
    }
    InterruptUnlocked(/*closing=*/false);
    WriterLock lock(impl_->mu);
    impl_->RecordLoss(ErrCloseInterrupted(), unflushed);
    impl_->abortLocked();
    return {};
  }
  // The connections are given up: whoever is inside them fails now instead of holding
  // the lock this needs for as long as the server stays silent. Their errors stay their
  // own: an abort follows a failure, whose text the other requests report too.
  InterruptUnlocked(/*closing=*/false);
  WriterLock lock(impl_->mu);
  impl_->abortLocked();
  return {};
}

void Session::InterruptUnlocked(bool closing) {
  impl_->alive.store(false, std::memory_order_release);
  if (closing) impl_->cut.store(true, std::memory_order_release);
  // Not under mu, which the stuck operations hold; abortLocked empties `interruptible`
  // under interruptMu before it releases the clients, so they are still there.
  base::MutexLock lock(impl_->interruptMu);
  for (const Impl::ConnectionRef& c : impl_->interruptible) c->raw->Interrupt(closing);
}

}  // namespace vexlin::nbd
