#include "internal/nbd/session.h"

#include <mutex>
#include <shared_mutex>

#include "internal/nbd/client.h"
#include "internal/nbd/session_impl.h"

namespace vexlin::nbd {

Session::Session(std::unique_ptr<Client> client) : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
}

Session::~Session() {
  // A Session dropped while alive still owns an open connection and a running loop.
  std::unique_lock lock(impl_->mu);
  impl_->abortLocked();
}

base::Error Session::NewSession(const std::string& uri, std::shared_ptr<Session>* out) {
  std::unique_ptr<Client> client;
  if (base::Error err = Client::dial(uri, &client)) return err;
  *out = std::shared_ptr<Session>(new Session(std::move(client)));
  return {};
}

bool Session::Alive() {
  std::shared_lock lock(impl_->mu);
  return impl_->client != nullptr;
}

base::Error Session::ReadRangeTo(int64_t offset, int64_t length, ByteSink& dest) {
  return impl_->withSharedClient(
      *this, [&](Client& client) { return client.readAtTo(offset, length, dest); });
}

std::pair<int64_t, base::Error> Session::WriteFrom(int64_t offset, ByteSource& src) {
  int64_t written = 0;
  base::Error err = impl_->withSharedClient(*this, [&](Client& client) {
    auto [n, writeErr] = client.writeFrom(offset, src);
    written = n;
    return writeErr;
  });
  return {written, err};
}

base::Error Session::Flush() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->client) return ErrSessionClosed();
  if (base::Error err = impl_->client->flush()) {
    impl_->abortLocked();
    return err;
  }
  return {};
}

base::Error Session::ZeroRange(int64_t offset, int64_t length) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->client) return ErrSessionClosed();
  Client& client = *impl_->client;
  base::Error err;
  if (client.writeZeroes(offset, length)) {
    // The server refused nbd_zero (or it failed): that error is dropped, and the
    // fallback writes the zeros itself and flushes.
    err = client.writeZeroFallback(offset, length);
  } else {
    err = client.flush();
  }
  if (err) {
    impl_->abortLocked();
    return err;
  }
  return {};
}

base::Error Session::Close() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->client) return {};
  base::Error err = impl_->client->disconnect();
  impl_->abortLocked();
  return err;
}

base::Error Session::Abort() {
  std::unique_lock lock(impl_->mu);
  impl_->abortLocked();
  return {};
}

}  // namespace vexlin::nbd
