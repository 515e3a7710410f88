// The life of a Client (dial, disconnect, interrupt, close) and the caller's side of a
// read.
#include "internal/nbd/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cinttypes>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/nbd/block_status.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {

namespace {

using Clock = std::chrono::steady_clock;

// The failure of a dial, read right after the failing libnbd call. libnbd names the
// call that failed inside its message ("nbd_aio_connect_uri: connect: ...", or
// "nbd_poll: handshake: ..." when the server failed the handshake); for the agent all
// of them are the one connect it asked for, and clients have always seen that name.
base::Error ConnectError(const std::string& uri) {
  int errnoValue = Libnbd().get_errno();
  std::optional<std::string> msg = LibnbdMessageAs("nbd_connect_uri");
  return LibnbdErrorWithMessage("nbd_connect_uri", errnoValue, msg ? msg->c_str() : nullptr,
                                "uri=" + base::Quote(uri));
}

// A dial that ended without libnbd reporting an error of its own.
base::Error DialFailure(const std::string& uri, const char* why, int errnoValue) {
  return base::Error::New(base::Format("nbd_connect_uri failed uri=%s: %s (errno=%d %s)",
                                       base::Quote(uri).c_str(), why, errnoValue,
                                       ErrnoDescription(errnoValue).c_str()));
}

// Connects `handle` to `uri` and waits for the handshake, watching the clock and
// `cancel` between polls.
base::Error Connect(nbd_handle* handle, const std::string& uri, const std::atomic<bool>* cancel,
                    const DialOptions& options, std::chrono::seconds timeout) {
  // Only network transports: a URI from a registration must not start a program
  // (nbd+vsock and friends aside, "?tls-psk-file=" and "?tls-certificates=" would make
  // libnbd read local files the agent can read and the registrant should not).
  if (Libnbd().set_uri_allow_transports(
          handle, LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX) == -1) {
    return LibnbdError("nbd_set_uri_allow_transports");
  }
  if (Libnbd().set_uri_allow_local_file(handle, false) == -1) {
    return LibnbdError("nbd_set_uri_allow_local_file");
  }
  // libnbd would zero every read buffer before the read, which costs a pass over each
  // piece of a download. Nothing here needs it: a buffer's bytes go to a client only
  // after its read succeeded, and libnbd completes a read successfully only once the
  // server has covered every byte of it (holes are filled with zeros). A failed read's
  // buffer is never sent.
  if (Libnbd().set_pread_initialize(handle, false) == -1) {
    return LibnbdError("nbd_set_pread_initialize");
  }
  // Asked for before the handshake, so that the server may answer which parts of the
  // image hold data (block_status.h); a server that does not know it still connects.
  if (Libnbd().add_meta_context(handle, kAllocationContext) == -1) {
    return LibnbdError("nbd_add_meta_context");
  }
  if (!options.dirtyBitmap.empty() &&
      Libnbd().add_meta_context(handle, DirtyBitmapContext(options.dirtyBitmap).c_str()) == -1) {
    return LibnbdError("nbd_add_meta_context");
  }
  // std::string keeps its text NUL-terminated, and `uri` outlives the call: that is the
  // copy libnbd reads.
  if (Libnbd().aio_connect_uri(handle, uri.c_str()) == -1) return ConnectError(uri);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  bool crowded = false;
  for (;;) {
    int connecting = Libnbd().aio_is_connecting(handle);
    if (connecting == -1) return ConnectError(uri);
    if (connecting == 0) break;
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return ErrSessionClosed();
    if (!crowded && options.onCrowded && Clock::now() - start >= kCrowdedAfter) {
      // The connect went through, the greeting does not come: a server at its count of
      // clients keeps the new one queued. Whoever holds connections it can spare may
      // give them back now.
      crowded = true;
      options.onCrowded();
    }
    if (Clock::now() >= deadline) {
      return DialFailure(
          uri,
          base::Format("no handshake within %llds", static_cast<long long>(timeout.count()))
              .c_str(),
          ETIMEDOUT);
    }
    if (Libnbd().poll(handle, kDialPollMillis) == -1) {
      if (Libnbd().get_errno() == kEINTR) continue;
      return ConnectError(uri);
    }
  }
  if (Libnbd().aio_is_ready(handle) != 1) {
    return DialFailure(uri, "connection ended during the handshake", ECONNRESET);
  }
  return {};
}

}  // namespace

base::Error Client::dial(const std::string& uri, std::unique_ptr<Client>* out,
                         const std::atomic<bool>* cancel, const DialOptions& options,
                         std::chrono::seconds timeout) {
  nbd_handle* handle = Libnbd().create();
  if (handle == nullptr) return LibnbdError("nbd_create");
  if (base::Error err = Connect(handle, uri, cancel, options, timeout)) {
    Libnbd().close(handle);
    return err;
  }
  int fd = Libnbd().aio_get_fd(handle);
  std::unique_ptr<Client> client(new Client(handle));
  {
    base::MutexLock lock(client->fdMu_);
    client->fd_ = fd;
  }
  try {
    client->loop_ = std::thread(&Client::readLoop, client.get());
  } catch (const std::system_error& e) {
    // The destructor closes the handle; no loop runs to be joined.
    return base::Error::New(base::Format("cannot start nbd read loop: %s", e.what()));
  }
  *out = std::move(client);
  return {};
}

Client::~Client() {
  Close();
  if (loop_.joinable()) loop_.join();
  // Only now, with the handle closed and the loop gone, may libnbd no longer write
  // into the buffers of abandoned reads, nor send the bytes of abandoned writes.
  base::MutexLock drive(driveMu_);
  abandoned_.clear();
  abandonedWrites_.clear();
}

base::Error Client::ReadAt(int64_t offset, int64_t length, DataBuffer* buf) {
  if (length < 0) return ErrInvalidReadLength(length);
  if (length == 0) return {};
  ReadTicket ticket;
  if (base::Error err = StartRead(offset, length, buf, &ticket)) return err;
  return FinishRead(ticket, buf);
}

base::Error Client::StartRead(int64_t offset, int64_t length, DataBuffer* buf, ReadTicket* out) {
  if (length <= 0) return ErrInvalidReadLength(length);
  auto request = std::make_shared<readRequest>(offset, length, std::move(*buf));
  if (base::Error err = Enqueue(request)) {
    *buf = std::move(request->buf);
    return err;
  }
  *out = std::move(request);
  return {};
}

base::Error Client::FinishRead(const ReadTicket& ticket, DataBuffer* buf) {
  readResult result;
  base::Error err = Await(ticket, &result);
  *buf = std::move(result.buf);
  return err;
}

base::Error Client::StartWrite(int64_t offset, int64_t length, const char* data,
                               std::shared_ptr<const void> owner, ReadTicket* out) {
  auto request = std::make_shared<readRequest>(offset, length, data, std::move(owner));
  if (base::Error err = Enqueue(request)) return err;
  *out = std::move(request);
  return {};
}

base::Error Client::FinishWrite(const ReadTicket& ticket) {
  readResult result;
  return Await(ticket, &result);
}

bool Client::WriteFinished(const ReadTicket& ticket) {
  base::MutexLock lock(chMu_);
  return ticket->answered || DoneRaised();
}

base::Error Client::Enqueue(const ReadTicket& request) {
  bool wake = false;
  {
    base::UniqueLock lock(chMu_);
    chNotFull_.wait(lock.Native(),
                    [&]() REQUIRES(chMu_) { return DoneRaised() || !readCh_.full(); });
    if (DoneRaised()) return ErrSessionClosed();
    readCh_.push_back(request);
    if (request->writeData != nullptr) {
      ++writesUnanswered_;
      // A write's caller goes on without waiting for it: someone must drive it now.
      wake = !driving_;
    }
  }
  // After the lock is let go: readLoop woken while it is still held would only block on
  // it again, one more sleep and wake-up.
  if (wake) chNotEmpty_.notify_one();
  return {};
}

base::Error Client::Await(const ReadTicket& request, readResult* out) {
  base::UniqueLock lock(chMu_);
  waiters_.push_back(*request);
  bool drove = false;  // then LeaveDrive has passed the driver's part on as needed
  while (!request->answered && !DoneRaised()) {
    if (TakeDrive()) {
      lock.unlock();
      DriveFor(*request);
      lock.lock();
      drove = true;
      continue;
    }
    // Woken by the answer, by done, or by a driver that hands its part on.
    request->answeredCv.wait(lock.Native(), [&]() REQUIRES(chMu_) {
      return request->answered || DoneRaised() || !driving_;
    });
  }
  waiters_.erase(waiters_.iterator_to(*request));
  // Reads handed over wake no one (Enqueue): when this caller found its answer ready and
  // leaves reads it handed over queued with no one driving, readLoop takes them.
  if (!drove && !driving_ && !DoneRaised() && (holding_ || !readCh_.empty())) {
    chNotEmpty_.notify_one();
  }
  // Released by done without an answer: the read loop may still hold the buffer, and
  // libnbd may still write into it, so it stays with them.
  if (!request->answered) return ErrSessionClosed();
  *out = std::move(request->result);
  return std::move(out->err);
}

base::Error Client::readAtTo(int64_t offset, int64_t length, ByteSink& dest) {
  if (length < 0) return ErrInvalidReadLength(length);
  if (length == 0) return {};
  DataBuffer buf = DataBuffer::Allocate(static_cast<size_t>(length));
  if (!buf) return ErrNoReadBuffer(offset, length);
  if (base::Error err = ReadAt(offset, length, &buf)) return err;
  // The buffer goes back to the pool only when this write has returned.
  return dest.Write(buf.Data(), static_cast<size_t>(length));
}

base::Error Client::Disconnect(Clock::time_point deadline) {
  SyncLock lock(*this);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  if (Libnbd().aio_disconnect(handle_, 0) == -1) return LibnbdError("nbd_shutdown");
  // The server answers a disconnect by closing; until then the request may still have
  // to leave the socket.
  for (;;) {
    if (Libnbd().aio_is_closed(handle_) == 1 || Libnbd().aio_is_dead(handle_) == 1) return {};
    if (Clock::now() >= deadline) {
      return base::Error::New(
          "nbd_shutdown failed: the server did not close the connection in time");
    }
    if (Libnbd().poll(handle_, kDialPollMillis) == -1 && Libnbd().get_errno() != kEINTR) {
      // A server that drops the connection on a disconnect has done what was asked.
      if (Libnbd().aio_is_closed(handle_) == 1 || Libnbd().aio_is_dead(handle_) == 1) return {};
      return LibnbdError("nbd_shutdown");
    }
  }
}

void Client::RaiseDone() {
  base::MutexLock lock(chMu_);
  if (!DoneRaised()) {
    done_.store(true, std::memory_order_release);
    chNotEmpty_.notify_all();
    chNotFull_.notify_all();
    writesAnswered_.notify_all();
    for (readRequest& waiter : waiters_) waiter.answeredCv.notify_all();
  }
}

void Client::Interrupt(bool closing) {
  if (closing) interrupted_.store(true, std::memory_order_release);
  RaiseDone();
  // Whoever is inside libnbd (a write, a flush, the read loop's poll) sees the socket
  // end and fails; nothing here waits for them.
  base::MutexLock lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Client::Close() {
  RaiseDone();
  {
    // From here on interrupt() leaves the socket alone: nbd_close below closes it.
    base::MutexLock lock(fdMu_);
    fd_ = -1;
  }
  // done is raised before mu_ is taken: a read loop inside pollReads finishes that
  // round, then sees done at its stop check.
  SyncLock lock(*this);
  if (handle_ != nullptr) {
    Libnbd().close(handle_);
    handle_ = nullptr;
  }
}

void Client::Acked() {
  const uint64_t number = ackSequence_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // Acknowledgements of one connection may take their numbers in one order and get here
  // in another: the last one is the highest.
  uint64_t last = lastAck_.load(std::memory_order_acquire);
  while (last < number &&
         !lastAck_.compare_exchange_weak(last, number, std::memory_order_acq_rel)) {
  }
}

void Client::Answer(const std::shared_ptr<readRequest>& request, readResult result) {
  // Numbered before the writer can see its answer, so that a flush that awaited it
  // counts it among the writes it covers.
  if (request->writeData != nullptr && !result.err) Acked();
  bool writesSettled = false;
  {
    base::MutexLock lock(chMu_);
    request->result = std::move(result);
    request->answered = true;
    writesSettled = request->writeData != nullptr && --writesUnanswered_ == 0;
  }
  // Woken after the lock is let go, for the reason Enqueue gives; `request` keeps the
  // condition variable alive even when its caller has already left.
  request->answeredCv.notify_one();
  if (writesSettled) writesAnswered_.notify_all();
}

bool Client::AwaitWrites(Clock::time_point deadline) {
  base::UniqueLock lock(chMu_);
  auto settled = [&]() REQUIRES(chMu_) { return writesUnanswered_ == 0 || DoneRaised(); };
  if (deadline == Clock::time_point::max()) {
    writesAnswered_.wait(lock.Native(), settled);
    return true;
  }
  return writesAnswered_.wait_until(lock.Native(), deadline, settled);
}

bool Client::CanMultiConn() {
  SyncLock lock(*this);
  return handle_ != nullptr && Libnbd().can_multi_conn(handle_) == 1;
}

bool Client::Usable() {
  if (DoneRaised() || broken_.load(std::memory_order_acquire)) return false;
  SyncLock lock(*this);
  return handle_ != nullptr && Libnbd().aio_is_dead(handle_) != 1 &&
         Libnbd().aio_is_closed(handle_) != 1;
}

int64_t Client::ExportSize() {
  SyncLock lock(*this);
  if (handle_ == nullptr) return -1;
  return Libnbd().get_size(handle_);
}

}  // namespace vexlin::nbd
