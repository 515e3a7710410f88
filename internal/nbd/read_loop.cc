// The driver of a Client's asynchronous commands: whoever waits for an answer, or the
// Client's own thread when no one does.
#include <cinttypes>

#include "internal/base/strings.h"
#include "internal/nbd/client.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {

void Client::readLoop() {
  for (;;) {
    {
      base::UniqueLock lock(chMu_);
      chNotEmpty_.wait(lock.Native(), [&]() REQUIRES(chMu_) {
        return !driving_ && (DoneRaised() || holding_ || !readCh_.empty());
      });
      driving_ = true;
    }
    bool holding = false;
    bool stop = false;
    {
      base::MutexLock drive(driveMu_);
      try {
        for (;;) {
          DriveRound();
          if (DoneRaised()) {
            stop = true;
            break;
          }
          // It goes on until nothing is left: a caller that comes to wait meanwhile gets
          // its answer from here. Handing over to it instead was tried: one more
          // hand-over per piece of a long download, and no fewer for small ones.
          base::MutexLock lock(chMu_);
          if (!Holding() && readCh_.empty()) break;
        }
      } catch (...) {
        // Out of memory, most likely (a queue that could not grow). Nothing may leave this
        // thread: the connection ends instead. done releases every caller, who then sees
        // ErrSessionClosed; the handle is closed before the buffers of the commands in
        // flight are let go, so libnbd no longer touches them.
        Close();
        FailHeld(ErrSessionClosed());
        stop = true;
      }
      holding = Holding();
    }
    base::MutexLock lock(chMu_);
    LeaveDrive(nullptr, holding);
    if (stop) return;
  }
}

bool Client::TakeDrive() {
  if (driving_) return false;
  driving_ = true;
  return true;
}

void Client::LeaveDrive(const readRequest* self, bool holding) {
  driving_ = false;
  holding_ = holding;
  if (DoneRaised()) {
    // readLoop ends once no one drives.
    chNotEmpty_.notify_one();
    return;
  }
  if (!holding && readCh_.empty()) return;
  // Notified under chMu_: once it is let go, the waiter may leave and take its request.
  if (readRequest* waiter = FirstUnanswered(self)) {
    waiter->answeredCv.notify_one();
  } else {
    chNotEmpty_.notify_one();
  }
}

Client::readRequest* Client::FirstUnanswered(const readRequest* self) {
  for (readRequest& waiter : waiters_) {
    if (&waiter != self && !waiter.answered) return &waiter;
  }
  return nullptr;
}

void Client::DriveFor(const readRequest& request) {
  bool holding = false;
  {
    base::MutexLock drive(driveMu_);
    try {
      for (;;) {
        DriveRound();
        if (DoneRaised()) break;
        base::MutexLock lock(chMu_);
        if (request.answered) break;
      }
    } catch (...) {
      // As in readLoop: the connection ends, the caller sees ErrSessionClosed.
      Close();
      FailHeld(ErrSessionClosed());
    }
    holding = Holding();
  }
  base::MutexLock lock(chMu_);
  LeaveDrive(&request, holding);
}

void Client::FailHeld(const base::Error& err) {
  // libnbd may still write into the buffers of the reads in flight, and send the bytes
  // of the writes, until the handle is closed, so both are kept until then.
  for (inflightRead& read : inflight_) {
    if (read.request->keepAlive) abandonedWrites_.push_back(read.request->keepAlive);
    Answer(read.request, {.buf = {}, .err = err});
    abandoned_.push_back(std::move(read.buf));
  }
  inflight_.clear();
  for (const auto& request : pending_) Answer(request, {.buf = {}, .err = err});
  pending_.clear();
}

void Client::DriveRound() {
  // Once done is raised nothing more is submitted or polled: what is held is answered,
  // and what is still queued is left to the callers, whom done releases.
  if (DoneRaised()) {
    FailHeld(ErrSessionClosed());
    return;
  }
  // Intake without waiting, up to readQueueDepth held.
  {
    base::MutexLock lock(chMu_);
    bool took = false;
    while (inflight_.size() + pending_.size() < readQueueDepth && !readCh_.empty()) {
      pending_.push_back(std::move(readCh_.front()));
      readCh_.pop_front();
      took = true;
    }
    if (took) chNotFull_.notify_all();
  }

  // Failed state: every request gets the connection's error; libnbd is not called.
  if (fatalErr_) {
    FailHeld(fatalErr_);
    return;
  }

  // Submit while the pipeline has room. A failed submission fails that request only.
  while (!pending_.empty() && inflight_.size() < readPipelineDepth) {
    std::shared_ptr<readRequest> request = std::move(pending_.front());
    pending_.pop_front();
    Submitted s = request->writeData != nullptr
                      ? SubmitAioWrite(*request)
                      : submitAioRead(request->offset, request->length, std::move(request->buf));
    if (s.err) {
      Answer(request, {.buf = {}, .err = s.err});
      continue;
    }
    inflight_.push_back({std::move(request), std::move(s.buf), s.cookie});
  }

  if (!inflight_.empty()) {
    if (base::Error err = pollReads(inflight_)) {
      FailHeld(err);
      fatalErr_ = err;
      broken_.store(true, std::memory_order_release);
    }
  }

  if (DoneRaised()) FailHeld(ErrSessionClosed());
}

Client::Submitted Client::submitAioRead(int64_t offset, int64_t length, DataBuffer buf) {
  Submitted s;
  // The caller allocated the buffer, so a shortage of memory fails its request before
  // anything was asked of the connection.
  s.buf = std::move(buf);
  if (!s.buf || s.buf.Capacity() < static_cast<size_t>(length)) {
    s.err = ErrNoReadBuffer(offset, length);
    return s;
  }
  base::MutexLock lock(mu_);
  if (handle_ == nullptr) {
    s.err = ErrSessionClosed();
    return s;
  }
  s.cookie = Libnbd().aio_pread(handle_, s.buf.Data(), static_cast<size_t>(length),
                                static_cast<uint64_t>(offset), nbd_completion_callback{}, 0);
  if (s.cookie == -1) {
    s.err = libnbdErrorf("nbd_aio_pread", "offset=%" PRId64 " length=%" PRId64, offset, length);
  }
  return s;
}

namespace {

// A write's failure as a synchronous nbd_pwrite would have reported it.
base::Error PwriteError(const Client::readRequest& request, int errnoValue) {
  std::optional<std::string> msg = LibnbdMessageAs("nbd_pwrite");
  return LibnbdErrorWithMessage("nbd_pwrite", errnoValue, msg ? msg->c_str() : nullptr,
                                base::Format("offset=%" PRId64 " length=%" PRId64 " attempt=%d",
                                             request.offset, request.length, request.attempt));
}

}  // namespace

Client::Submitted Client::SubmitAioWrite(readRequest& request) {
  base::MutexLock lock(mu_);
  return SubmitAioWriteLocked(request);
}

Client::Submitted Client::SubmitAioWriteLocked(readRequest& request) {
  Submitted s;
  if (handle_ == nullptr) {
    s.err = ErrSessionClosed();
    return s;
  }
  for (;;) {
    request.attempt++;
    s.cookie =
        Libnbd().aio_pwrite(handle_, request.writeData, static_cast<size_t>(request.length),
                            static_cast<uint64_t>(request.offset), nbd_completion_callback{}, 0);
    if (s.cookie != -1) return s;
    int errnoValue = Libnbd().get_errno();
    if (errnoValue == kEINTR && request.attempt <= pwriteInterruptedRetryCount) continue;
    s.err = PwriteError(request, errnoValue);
    return s;
  }
}

// A write the server failed: that write fails (again at once after an EINTR, as a
// synchronous write would be); the connection goes on, and the Session drops it.
// False when the write was submitted again.
bool Client::RetireFailedWrite(inflightRead& write) {
  readRequest& request = *write.request;
  int errnoValue = Libnbd().get_errno();
  if (errnoValue == kEINTR && request.attempt <= pwriteInterruptedRetryCount) {
    Submitted again = SubmitAioWriteLocked(request);
    if (!again.err) {
      write.cookie = again.cookie;
      return false;
    }
    Answer(write.request, {.buf = {}, .err = again.err});
    return true;
  }
  Answer(write.request, {.buf = {}, .err = PwriteError(request, errnoValue)});
  return true;
}

base::Error Client::SweepCompleted(std::vector<inflightRead>& inflight, bool afterPoll) {
  for (size_t i = 0; i < inflight.size();) {
    inflightRead& read = inflight[i];
    int completed = Libnbd().aio_command_completed(handle_, static_cast<uint64_t>(read.cookie));
    if (completed == -1 && read.request->writeData != nullptr) {
      if (!RetireFailedWrite(read)) {
        i++;
        continue;
      }
      if (i + 1 != inflight.size()) read = std::move(inflight.back());
      inflight.pop_back();
      continue;
    }
    if (completed == -1) {
      if (afterPoll) {
        return libnbdErrorf("nbd_aio_command_completed",
                            "phase=after_poll cookie=%" PRId64 " offset=%" PRId64
                            " length=%" PRId64,
                            read.cookie, read.request->offset, read.request->length);
      }
      return libnbdErrorf("nbd_aio_command_completed",
                          "phase=before_poll cookie=%" PRId64 " offset=%" PRId64 " length=%" PRId64,
                          read.cookie, read.request->offset, read.request->length);
    }
    if (completed == 0) {
      i++;
      continue;
    }
    Answer(read.request, {.buf = std::move(read.buf), .err = {}});
    if (i + 1 != inflight.size()) read = std::move(inflight.back());
    inflight.pop_back();
  }
  return {};
}

void Client::YieldToSyncCalls() {
  if (syncWaiting_.load(std::memory_order_acquire) == 0) return;
  base::UniqueLock lock(syncMu_);
  syncGone_.wait_for(lock.Native(), std::chrono::milliseconds(readPollMillis),
                     [&] { return syncWaiting_.load(std::memory_order_acquire) == 0; });
}

Client::SyncLock::SyncLock(Client& client) : client_(client) {
  client_.syncWaiting_.fetch_add(1, std::memory_order_acq_rel);
  client_.mu_.lock();
  if (client_.syncWaiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under syncMu_, so that a driver between its look and its wait cannot miss it.
    base::MutexLock lock(client_.syncMu_);
    client_.syncGone_.notify_all();
  }
}

Client::SyncLock::~SyncLock() { client_.mu_.unlock(); }

base::Error Client::pollReads(std::vector<inflightRead>& inflight) {
  // The driver takes mu_ again right after each poll: a synchronous call waiting for it
  // goes first, so that it waits one poll at most, however busy the reads keep it.
  YieldToSyncCalls();
  // mu_ is held for the whole run, the pauses included.
  base::MutexLock lock(mu_);
  if (handle_ == nullptr) return ErrSessionClosed();
  if (base::Error err = SweepCompleted(inflight, false)) return err;
  if (inflight.empty()) return {};

  int attempt = 0;
  base::Error firstPollErr;
  for (;;) {
    if (Libnbd().poll(handle_, readPollMillis) != -1) break;
    int errnoValue = Libnbd().get_errno();
    if (errnoValue == kEINTR) {
      std::this_thread::sleep_for(readPollRetryDelay);
      attempt++;
      continue;
    }
    base::Error err =
        libnbdErrorFromErrno("nbd_poll", errnoValue, "attempt=%d inflight=%d timeout_ms=%d",
                             attempt + 1, static_cast<int>(inflight.size()), readPollMillis);
    if (attempt >= readPollRetryCount) {
      if (!firstPollErr) return err;
      return base::Error::Wrap(firstPollErr.Text() + "; retry failed: " + err.Text(), err);
    }
    firstPollErr = err;
    std::this_thread::sleep_for(readPollRetryDelay);
    attempt++;
  }
  return SweepCompleted(inflight, true);
}

}  // namespace vexlin::nbd
