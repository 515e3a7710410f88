#include "internal/nbd/fake_libnbd.h"

#include <new>

namespace vexlin::nbd::testing {

namespace {
// The failure this thread was last given instead of a libnbd call; cleared by every call
// that reaches libnbd, as libnbd's own per-thread error would be overwritten.
thread_local bool injectedSet = false;
thread_local int injectedErrno = 0;
thread_local const char* injectedMessage = nullptr;

const LibnbdCalls& real() { return RealLibnbdCalls(); }
}  // namespace

struct FakeCalls {
  static FakeLibnbd& f() { return FakeLibnbd::get(); }

  static bool fail(Call call) {
    f().calls_[static_cast<int>(call)]++;
    FakeLibnbd::Injected inj;
    if (!f().takeFailure(call, &inj)) {
      injectedSet = false;
      return false;
    }
    injectedSet = true;
    injectedErrno = inj.errnoValue;
    injectedMessage = inj.message;
    return true;
  }

  static void noteSubmitted() {
    int64_t now = ++f().inFlight_;
    int64_t max = f().maxInFlight_.load();
    while (now > max && !f().maxInFlight_.compare_exchange_weak(max, now)) {
    }
  }

  static nbd_handle* create() {
    injectedSet = false;
    return real().create();
  }
  static int aio_connect_uri(nbd_handle* h, const char* uri) {
    if (fail(Call::kConnectUri)) return -1;
    return real().aio_connect_uri(h, uri);
  }
  static int64_t aio_pread(nbd_handle* h, void* buf, size_t count, uint64_t offset,
                           nbd_completion_callback cb, uint32_t flags) {
    if (f().throwOnSubmit_.exchange(false)) throw std::bad_alloc();
    if (fail(Call::kAioPread)) return -1;
    int64_t cookie = real().aio_pread(h, buf, count, offset, cb, flags);
    if (cookie != -1) noteSubmitted();
    return cookie;
  }
  static int aio_command_completed(nbd_handle* h, uint64_t cookie) {
    if (f().holdCompletions_.load()) {
      f().calls_[static_cast<int>(Call::kAioCommandCompleted)]++;
      injectedSet = false;
      return 0;
    }
    if (fail(Call::kAioCommandCompleted)) return -1;
    int r = real().aio_command_completed(h, cookie);
    if (r != 0) f().inFlight_--;
    return r;
  }
  static int poll(nbd_handle* h, int timeout) {
    {
      std::lock_guard lock(f().mu_);
      if (f().pollTimes_.size() < 100000) {
        f().pollTimes_.push_back(std::chrono::steady_clock::now());
      }
    }
    if (fail(Call::kPoll)) return -1;
    return real().poll(h, timeout);
  }
  static int pwrite(nbd_handle* h, const void* buf, size_t count, uint64_t offset, uint32_t flags) {
    {
      std::lock_guard lock(f().mu_);
      f().pwrites_.push_back({offset, count});
    }
    if (fail(Call::kPwrite)) return -1;
    return real().pwrite(h, buf, count, offset, flags);
  }
  static int64_t aio_pwrite(nbd_handle* h, const void* buf, size_t count, uint64_t offset,
                            nbd_completion_callback cb, uint32_t flags) {
    {
      std::lock_guard lock(f().mu_);
      f().pwrites_.push_back({offset, count});
    }
    if (fail(Call::kPwrite)) return -1;
    int64_t cookie = real().aio_pwrite(h, buf, count, offset, cb, flags);
    if (cookie != -1) noteSubmitted();
    return cookie;
  }
  static int zero(nbd_handle* h, uint64_t count, uint64_t offset, uint32_t flags) {
    {
      std::lock_guard lock(f().mu_);
      f().zeros_.push_back({offset, static_cast<size_t>(count)});
    }
    if (fail(Call::kZero)) return -1;
    return real().zero(h, count, offset, flags);
  }
  static int flush(nbd_handle* h, uint32_t flags) {
    if (fail(Call::kFlush)) return -1;
    return real().flush(h, flags);
  }
  static int64_t aio_flush(nbd_handle* h, nbd_completion_callback cb, uint32_t flags) {
    if (fail(Call::kAioFlush)) return -1;
    return real().aio_flush(h, cb, flags);
  }
  static int aio_disconnect(nbd_handle* h, uint32_t flags) {
    if (fail(Call::kShutdown)) return -1;
    return real().aio_disconnect(h, flags);
  }
  static void close(nbd_handle* h) {
    f().calls_[static_cast<int>(Call::kClose)]++;
    injectedSet = false;
    real().close(h);
  }
  static int get_errno() { return injectedSet ? injectedErrno : real().get_errno(); }
  static const char* get_error() { return injectedSet ? injectedMessage : real().get_error(); }
};

namespace {
constexpr LibnbdCalls kFake = {
    .create = &FakeCalls::create,
    .set_uri_allow_transports = &nbd_set_uri_allow_transports,
    .set_uri_allow_local_file = &nbd_set_uri_allow_local_file,
    .set_pread_initialize = &nbd_set_pread_initialize,
    .aio_connect_uri = &FakeCalls::aio_connect_uri,
    .aio_is_connecting = &nbd_aio_is_connecting,
    .aio_is_ready = &nbd_aio_is_ready,
    .aio_get_fd = &nbd_aio_get_fd,
    .aio_pread = &FakeCalls::aio_pread,
    .aio_command_completed = &FakeCalls::aio_command_completed,
    .poll = &FakeCalls::poll,
    .pwrite = &FakeCalls::pwrite,
    .aio_pwrite = &FakeCalls::aio_pwrite,
    .zero = &FakeCalls::zero,
    .flush = &FakeCalls::flush,
    .can_flush = &nbd_can_flush,
    .aio_flush = &FakeCalls::aio_flush,
    .aio_disconnect = &FakeCalls::aio_disconnect,
    .aio_is_closed = &nbd_aio_is_closed,
    .aio_is_dead = &nbd_aio_is_dead,
    .close = &FakeCalls::close,
    .get_errno = &FakeCalls::get_errno,
    .get_error = &FakeCalls::get_error,
};
}  // namespace

FakeLibnbd& FakeLibnbd::get() {
  static FakeLibnbd* fake = new FakeLibnbd;
  return *fake;
}

const LibnbdCalls* FakeLibnbd::table() const { return &kFake; }

void FakeLibnbd::reset() {
  std::lock_guard lock(mu_);
  for (auto& s : scripts_) s.clear();
  pwrites_.clear();
  zeros_.clear();
  pollTimes_.clear();
  for (auto& c : calls_) c = 0;
  inFlight_ = 0;
  maxInFlight_ = 0;
  holdCompletions_ = false;
  throwOnSubmit_ = false;
}

void FakeLibnbd::forgetCalls() {
  std::lock_guard lock(mu_);
  pwrites_.clear();
  zeros_.clear();
  pollTimes_.clear();
  for (auto& c : calls_) c = 0;
}

void FakeLibnbd::failNext(Call call, std::vector<int> errnos, const char* message) {
  std::lock_guard lock(mu_);
  for (int e : errnos) scripts_[static_cast<int>(call)].push_back({e, message});
}

bool FakeLibnbd::takeFailure(Call call, Injected* out) {
  std::lock_guard lock(mu_);
  auto& script = scripts_[static_cast<int>(call)];
  if (script.empty()) return false;
  *out = script.front();
  script.pop_front();
  return out->errnoValue != kPass;
}

std::vector<WriteCall> FakeLibnbd::pwrites() {
  std::lock_guard lock(mu_);
  return pwrites_;
}

std::vector<WriteCall> FakeLibnbd::zeros() {
  std::lock_guard lock(mu_);
  return zeros_;
}

std::vector<std::chrono::steady_clock::time_point> FakeLibnbd::pollTimes() {
  std::lock_guard lock(mu_);
  return pollTimes_;
}

}  // namespace vexlin::nbd::testing
