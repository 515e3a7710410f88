// The life of a Client (dial, disconnect, interrupt, close) and the caller's side of a
// read.
#include "internal/nbd/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cinttypes>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {

namespace {

using Clock = std::chrono::steady_clock;

// The failure of a dial, read right after the failing libnbd call. libnbd names the
// call that failed inside its message ("nbd_aio_connect_uri: connect: ...", or
// "nbd_poll: handshake: ..." when the server failed the handshake); for the agent all
// of them are the one connect it asked for, and clients have always seen that name.
base::Error connectError(const std::string& uri) {
  int errnoValue = libnbd().get_errno();
  std::optional<std::string> msg = libnbdMessageAs("nbd_connect_uri");
  return libnbdErrorWithMessage("nbd_connect_uri", errnoValue, msg ? msg->c_str() : nullptr,
                                "uri=" + base::Quote(uri));
}

// A dial that ended without libnbd reporting an error of its own.
base::Error dialFailure(const std::string& uri, const char* why, int errnoValue) {
  return base::Error::New(base::Format("nbd_connect_uri failed uri=%s: %s (errno=%d %s)",
                                       base::Quote(uri).c_str(), why, errnoValue,
                                       errnoDescription(errnoValue).c_str()));
}

// Connects `handle` to `uri` and waits for the handshake, watching the clock and
// `cancel` between polls.
base::Error connect(nbd_handle* handle, const std::string& uri, const std::atomic<bool>* cancel) {
  // Only network transports: a URI from a registration must not start a program
  // (nbd+vsock and friends aside, "?tls-psk-file=" and "?tls-certificates=" would make
  // libnbd read local files the agent can read and the registrant should not).
  if (libnbd().set_uri_allow_transports(
          handle, LIBNBD_ALLOW_TRANSPORT_TCP | LIBNBD_ALLOW_TRANSPORT_UNIX) == -1) {
    return libnbdError("nbd_set_uri_allow_transports");
  }
  if (libnbd().set_uri_allow_local_file(handle, false) == -1) {
    return libnbdError("nbd_set_uri_allow_local_file");
  }
  // libnbd would zero every read buffer before the read, which costs a pass over each
  // piece of a download. Nothing here needs it: a buffer's bytes go to a client only
  // after its read succeeded, and libnbd completes a read successfully only once the
  // server has covered every byte of it (holes are filled with zeros). A failed read's
  // buffer is never sent.
  if (libnbd().set_pread_initialize(handle, false) == -1) {
    return libnbdError("nbd_set_pread_initialize");
  }
  // std::string keeps its text NUL-terminated, and `uri` outlives the call: that is the
  // copy libnbd reads.
  if (libnbd().aio_connect_uri(handle, uri.c_str()) == -1) return connectError(uri);
  const Clock::time_point deadline = Clock::now() + dialTimeout;
  for (;;) {
    int connecting = libnbd().aio_is_connecting(handle);
    if (connecting == -1) return connectError(uri);
    if (connecting == 0) break;
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return ErrSessionClosed();
    if (Clock::now() >= deadline) {
      return dialFailure(
          uri,
          base::Format("no handshake within %llds", static_cast<long long>(dialTimeout.count()))
              .c_str(),
          ETIMEDOUT);
    }
    if (libnbd().poll(handle, dialPollMillis) == -1) {
      if (libnbd().get_errno() == kEINTR) continue;
      return connectError(uri);
    }
  }
  if (libnbd().aio_is_ready(handle) != 1) {
    return dialFailure(uri, "connection ended during the handshake", ECONNRESET);
  }
  return {};
}

}  // namespace

base::Error Client::dial(const std::string& uri, std::unique_ptr<Client>* out,
                         const std::atomic<bool>* cancel) {
  nbd_handle* handle = libnbd().create();
  if (handle == nullptr) return libnbdError("nbd_create");
  if (base::Error err = connect(handle, uri, cancel)) {
    libnbd().close(handle);
    return err;
  }
  int fd = libnbd().aio_get_fd(handle);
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
  close();
  if (loop_.joinable()) loop_.join();
  // Only now, with the handle closed and the loop gone, may libnbd no longer write
  // into the buffers of abandoned reads, nor send the bytes of abandoned writes.
  abandoned_.clear();
  abandonedWrites_.clear();
}

base::Error Client::readAt(int64_t offset, int64_t length, DataBuffer* buf) {
  if (length < 0) return errInvalidReadLength(length);
  if (length == 0) return {};
  ReadTicket ticket;
  if (base::Error err = startRead(offset, length, buf, &ticket)) return err;
  return finishRead(ticket, buf);
}

base::Error Client::startRead(int64_t offset, int64_t length, DataBuffer* buf, ReadTicket* out) {
  if (length <= 0) return errInvalidReadLength(length);
  auto request = std::make_shared<readRequest>(offset, length, std::move(*buf));
  if (base::Error err = enqueue(request)) {
    *buf = std::move(request->buf);
    return err;
  }
  *out = std::move(request);
  return {};
}

base::Error Client::finishRead(const ReadTicket& ticket, DataBuffer* buf) {
  readResult result;
  base::Error err = await(ticket, &result);
  *buf = std::move(result.buf);
  return err;
}

base::Error Client::startWrite(int64_t offset, int64_t length, const char* data,
                               std::shared_ptr<const void> owner, ReadTicket* out) {
  auto request = std::make_shared<readRequest>(offset, length, data, std::move(owner));
  if (base::Error err = enqueue(request)) return err;
  *out = std::move(request);
  return {};
}

base::Error Client::finishWrite(const ReadTicket& ticket) {
  readResult result;
  return await(ticket, &result);
}

base::Error Client::enqueue(const ReadTicket& request) {
  base::UniqueLock lock(chMu_);
  chNotFull_.wait(lock.native(), [&]() REQUIRES(chMu_) { return doneRaised() || !readCh_.full(); });
  if (doneRaised()) return ErrSessionClosed();
  readCh_.push_back(request);
  chNotEmpty_.notify_one();
  return {};
}

base::Error Client::await(const ReadTicket& request, readResult* out) {
  base::UniqueLock lock(chMu_);
  waiters_.push_back(*request);
  request->answeredCv.wait(lock.native(), [&] { return request->answered || doneRaised(); });
  waiters_.erase(waiters_.iterator_to(*request));
  // Released by done without an answer: the read loop may still hold the buffer, and
  // libnbd may still write into it, so it stays with them.
  if (!request->answered) return ErrSessionClosed();
  *out = std::move(request->result);
  return std::move(out->err);
}

base::Error Client::readAtTo(int64_t offset, int64_t length, ByteSink& dest) {
  if (length < 0) return errInvalidReadLength(length);
  if (length == 0) return {};
  DataBuffer buf = DataBuffer::Allocate(static_cast<size_t>(length));
  if (!buf) return errNoReadBuffer(offset, length);
  if (base::Error err = readAt(offset, length, &buf)) return err;
  // The buffer goes back to the pool only when this write has returned.
  return dest.Write(buf.data(), static_cast<size_t>(length));
}

base::Error Client::disconnect(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  if (handle_ == nullptr) return ErrSessionClosed();  // the read loop gave up
  if (libnbd().aio_disconnect(handle_, 0) == -1) return libnbdError("nbd_shutdown");
  // The server answers a disconnect by closing; until then the request may still have
  // to leave the socket.
  for (;;) {
    if (libnbd().aio_is_closed(handle_) == 1 || libnbd().aio_is_dead(handle_) == 1) return {};
    if (Clock::now() >= deadline) {
      return base::Error::New(
          "nbd_shutdown failed: the server did not close the connection in time");
    }
    if (libnbd().poll(handle_, dialPollMillis) == -1 && libnbd().get_errno() != kEINTR) {
      // A server that drops the connection on a disconnect has done what was asked.
      if (libnbd().aio_is_closed(handle_) == 1 || libnbd().aio_is_dead(handle_) == 1) return {};
      return libnbdError("nbd_shutdown");
    }
  }
}

void Client::raiseDone() {
  base::MutexLock lock(chMu_);
  if (!doneRaised()) {
    done_.store(true, std::memory_order_release);
    chNotEmpty_.notify_all();
    chNotFull_.notify_all();
    for (readRequest& waiter : waiters_) waiter.answeredCv.notify_all();
  }
}

void Client::interrupt(bool closing) {
  if (closing) interrupted_.store(true, std::memory_order_release);
  raiseDone();
  // Whoever is inside libnbd (a write, a flush, the read loop's poll) sees the socket
  // end and fails; nothing here waits for them.
  base::MutexLock lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Client::close() {
  raiseDone();
  {
    // From here on interrupt() leaves the socket alone: nbd_close below closes it.
    base::MutexLock lock(fdMu_);
    fd_ = -1;
  }
  // done is raised before mu_ is taken: a read loop inside pollReads finishes that
  // round, then sees done at its stop check.
  base::MutexLock lock(mu_);
  if (handle_ != nullptr) {
    libnbd().close(handle_);
    handle_ = nullptr;
  }
}

std::shared_ptr<Client::readRequest> Client::waitRequest() {
  base::UniqueLock lock(chMu_);
  chNotEmpty_.wait(lock.native(),
                   [&]() REQUIRES(chMu_) { return doneRaised() || !readCh_.empty(); });
  if (doneRaised()) return nullptr;
  std::shared_ptr<readRequest> request = std::move(readCh_.front());
  readCh_.pop_front();
  chNotFull_.notify_one();
  return request;
}

void Client::answer(const std::shared_ptr<readRequest>& request, readResult result) {
  base::MutexLock lock(chMu_);
  request->result = std::move(result);
  request->answered = true;
  request->answeredCv.notify_one();
}

}  // namespace vexlin::nbd
