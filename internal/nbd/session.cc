#include "internal/nbd/session.h"

#include <algorithm>
#include <deque>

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

// A close that could not wait for the requests holding the connection.
base::Error ErrCloseInterrupted() {
  return base::Error::New(
      base::Format("nbd connection dropped: requests in progress did not finish within %llds",
                   static_cast<long long>(kCloseLockGrace.count())));
}

}  // namespace

Session::Session(std::unique_ptr<Client> client, std::shared_ptr<LostWrites> lost)
    : impl_(std::make_unique<Impl>()) {
  impl_->lost = std::move(lost);
  if (impl_->lost) impl_->lost->Opened();
  impl_->multiConn = client->CanMultiConn();
  impl_->exportSize = client->ExportSize();
  {
    base::MutexLock lock(impl_->interruptMu);
    impl_->interruptible = client.get();
  }
  WriterLock lock(impl_->mu);
  impl_->client = std::move(client);
}

Session::~Session() {
  // A Session dropped while alive still owns an open connection and a running loop.
  WriterLock lock(impl_->mu);
  impl_->abortLocked();
}

base::Error Session::NewSession(const std::string& uri, std::shared_ptr<Session>* out,
                                const std::atomic<bool>* cancel, std::shared_ptr<LostWrites> lost,
                                const DialOptions& options) {
  std::unique_ptr<Client> client;
  base::Error err = Client::dial(uri, &client, cancel, options);
  CountDial(static_cast<bool>(err));
  if (err) return err;
  *out = std::shared_ptr<Session>(new Session(std::move(client), std::move(lost)));
  return {};
}

bool Session::Alive() { return impl_->alive.load(std::memory_order_acquire); }

bool Session::Unflushed() const { return impl_->unflushed.load(std::memory_order_acquire); }

int64_t Session::ExportSize() const { return impl_->exportSize; }

base::Error Session::RecordedLoss() const {
  return impl_->lost ? impl_->lost->Why() : base::Error{};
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
  for (int64_t delivered = 0; delivered < length;) {
    InFlight head;
    base::Error err;
    {
      // Held while reads are handed over and awaited, never while the taker has a
      // piece (a write to an HTTP client, say): the Client, which the tickets belong
      // to, stays until it is released.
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
    impl_->unflushed.store(true, std::memory_order_release);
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
  if (!impl_->client) return ErrSessionClosed();
  base::Error err = impl_->Failure(impl_->FlushLocked(Clock::time_point::max(), false));
  if (err) {
    // The flush itself failed: final for the transfer, whatever was written, and there
    // is no second one to try before the connection goes. A flush cut short by a close
    // leaves its writes to the close's account.
    if (err.Is(ErrFlushFailed()) || impl_->unflushed.load(std::memory_order_acquire)) {
      impl_->RecordLoss(err);
    }
    impl_->abortLocked();
    return err;
  }
  return {};
}

base::Error Session::Impl::FlushLocked(Clock::time_point deadline, bool committing) {
  if (!client) return ErrSessionClosed();
  base::Error err;
  if (!client->AwaitWrites(deadline)) {
    err = base::Error::New("nbd_flush failed: writes in flight did not complete in time");
  } else {
    err = committing ? client->FlushBefore(deadline) : client->Flush();
  }
  CountOperation(Operation::kFlush, static_cast<bool>(err));
  if (err) return err;
  unflushed.store(false, std::memory_order_release);
  if (multiConn && lost) lost->Cover();
  return {};
}

void Session::Impl::DropLocked() {
  if (client && unflushed.load(std::memory_order_acquire)) {
    if (base::Error err = FlushLocked(Clock::now() + kCloseTimeout, true)) RecordLoss(err);
  }
  abortLocked();
}

base::Error Session::ZeroRange(int64_t offset, int64_t length) {
  WriterLock lock(impl_->mu);
  if (!impl_->client) return ErrSessionClosed();
  Client& client = *impl_->client;
  impl_->unflushed.store(true, std::memory_order_release);
  // The flush that ends a zero covers the writes before it only once they are answered.
  client.AwaitWrites(Clock::time_point::max());
  base::Error err;
  // Only the fallback flushes on its own; zeroed pieces after it still need one.
  bool flushed = false;
  int64_t done = 0;
  do {  // once even for an empty range, as the server has the last word on it
    const int64_t count = std::min(length - done, kMaxZeroRequestBytes);
    if (client.writeZeroes(offset + done, count)) {
      // The server refused nbd_zero (or it failed): that error is dropped, and the
      // fallback writes this piece's zeros itself and flushes.
      err = client.writeZeroFallback(offset + done, count);
      flushed = true;
    } else {
      flushed = false;
    }
    done += count;
  } while (!err && done < length);
  if (!err && !flushed) err = client.Flush();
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
  impl_->unflushed.store(false, std::memory_order_release);
  if (impl_->multiConn && impl_->lost) impl_->lost->Cover();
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
    // Requests of this transfer hold the connection and do not finish: a server that
    // stopped answering, or one too slow to wait for. Make them fail, then drop it.
    const bool unflushed = impl_->unflushed.load(std::memory_order_acquire);
    InterruptUnlocked(/*closing=*/true);
    WriterLock lock(impl_->mu);
    // Requests that only read lose nothing by being cut; writes not yet flushed may.
    // The requests it cut may have released the connection already: they leave what
    // they left unflushed to this account (`cut`).
    base::Error err;
    if (flushFirst && unflushed) {
      err = ErrCloseInterrupted();
      impl_->RecordLoss(err);
    }
    impl_->abortLocked();
    return err;
  }
  base::Error err = impl_->CloseLocked(deadline, flushFirst);
  impl_->mu.unlock();
  return err;
}

base::Error Session::Impl::CloseLocked(Clock::time_point deadline, bool flushFirst) {
  // A connection dropped already has left its account in `lost`.
  if (!client) return {};
  base::Error flushErr;
  if (flushFirst && unflushed.load(std::memory_order_acquire)) {
    flushErr = FlushLocked(deadline, true);
    if (flushErr) RecordLoss(flushErr);
  }
  base::Error disconnectErr;
  if (!flushErr) {
    disconnectErr = client->Disconnect(std::max(deadline, Clock::now() + kMinimumDisconnectTime));
  }
  abortLocked();
  return flushFirst ? flushErr : disconnectErr;
}

base::Error Session::Abort() {
  if (impl_->unflushed.load(std::memory_order_acquire) &&
      !impl_->cut.load(std::memory_order_acquire)) {
    // Writes not yet flushed ride on this connection: while it may still take a flush,
    // they get one before it goes. No new request picks the Session up meanwhile.
    impl_->alive.store(false, std::memory_order_release);
    if (impl_->mu.try_lock_until(Clock::now() + kCloseLockGrace)) {
      impl_->DropLocked();
      impl_->mu.unlock();
      return {};
    }
    InterruptUnlocked(/*closing=*/false);
    WriterLock lock(impl_->mu);
    if (impl_->client) impl_->RecordLoss(ErrCloseInterrupted());
    impl_->abortLocked();
    return {};
  }
  // The connection is given up: whoever is inside it fails now instead of holding the
  // lock this needs for as long as the server stays silent. Their errors stay their
  // own: an abort follows a failure, whose text the other requests report too.
  InterruptUnlocked(/*closing=*/false);
  WriterLock lock(impl_->mu);
  impl_->abortLocked();
  return {};
}

void Session::InterruptUnlocked(bool closing) {
  impl_->alive.store(false, std::memory_order_release);
  if (closing) impl_->cut.store(true, std::memory_order_release);
  // Not under mu, which the stuck operations hold; abortLocked clears `interruptible`
  // under interruptMu before it releases the client, so the client is still there.
  base::MutexLock lock(impl_->interruptMu);
  if (impl_->interruptible != nullptr) impl_->interruptible->Interrupt(closing);
}

}  // namespace vexlin::nbd
