// The life of a Client (dial, disconnect, close) and the caller's side of a read.
#include "internal/nbd/client.h"

#include <system_error>

#include "internal/base/strings.h"
#include "internal/nbd/errors.h"

namespace vexlin::nbd {

base::Error Client::dial(const std::string& uri, std::unique_ptr<Client>* out) {
  nbd_handle* handle = libnbd().create();
  if (handle == nullptr) return libnbdError("nbd_create");
  // std::string keeps its text NUL-terminated, and `uri` outlives the call: that is the
  // copy libnbd reads.
  if (libnbd().connect_uri(handle, uri.c_str()) == -1) {
    base::Error err = libnbdErrorf("nbd_connect_uri", "uri=%s", base::Quote(uri).c_str());
    libnbd().close(handle);
    return err;
  }
  std::unique_ptr<Client> client(new Client(handle));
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
  // into the buffers of abandoned reads.
  abandoned_.clear();
}

base::Error Client::readAtTo(int64_t offset, int64_t length, ByteSink& dest) {
  if (length < 0) return errInvalidReadLength(length);
  if (length == 0) return {};
  auto request = std::make_shared<readRequest>(offset, length);
  readResult result;
  {
    std::unique_lock lock(chMu_);
    chNotFull_.wait(lock, [&] { return doneRaised() || !readCh_.full(); });
    if (doneRaised()) return ErrSessionClosed();
    readCh_.push_back(request);
    chNotEmpty_.notify_one();
    waiters_.push_back(*request);
    request->answeredCv.wait(lock, [&] { return request->answered || doneRaised(); });
    waiters_.erase(waiters_.iterator_to(*request));
    if (!request->answered) return ErrSessionClosed();
    result = std::move(request->result);
  }
  if (result.err) return result.err;
  // The buffer goes back to the pool only when this write has returned.
  return dest.Write(result.buf.data(), static_cast<size_t>(length));
}

base::Error Client::disconnect() {
  std::lock_guard lock(mu_);
  if (libnbd().shutdown(handle_, 0) == -1) return libnbdError("nbd_shutdown");
  return {};
}

void Client::close() {
  {
    std::lock_guard lock(chMu_);
    if (!doneRaised()) {
      done_.store(true, std::memory_order_release);
      chNotEmpty_.notify_all();
      chNotFull_.notify_all();
      for (readRequest& waiter : waiters_) waiter.answeredCv.notify_all();
    }
  }
  // done is raised before mu_ is taken: a read loop inside pollReads finishes that
  // round, then sees done at its stop check.
  std::lock_guard lock(mu_);
  if (handle_ != nullptr) {
    libnbd().close(handle_);
    handle_ = nullptr;
  }
}

std::shared_ptr<Client::readRequest> Client::waitRequest() {
  std::unique_lock lock(chMu_);
  chNotEmpty_.wait(lock, [&] { return doneRaised() || !readCh_.empty(); });
  if (doneRaised()) return nullptr;
  std::shared_ptr<readRequest> request = std::move(readCh_.front());
  readCh_.pop_front();
  chNotFull_.notify_one();
  return request;
}

void Client::answer(const std::shared_ptr<readRequest>& request, readResult result) {
  std::lock_guard lock(chMu_);
  request->result = std::move(result);
  request->answered = true;
  request->answeredCv.notify_one();
}

}  // namespace vexlin::nbd
