/*
 * Puts a layer of functions between the NBD code and libnbd, each of which notes the call and then
 * either fails it or forwards it. Fail decides which, by taking the next entry of that call's
 * script, and leaves the failure in thread-local variables from which GetErrno and GetError
 * answer. Scripts and recorded lists are guarded by mu_, while counters and switches are atomics.
 */
#include "internal/nbd/fake_libnbd.h"

#include <new>

namespace vexlin::nbd::testing {

namespace {
// The failure this thread was last given instead of a libnbd call; cleared by every call
// that reaches libnbd, as libnbd's own per-thread error would be overwritten.
thread_local bool injectedSet = false;
thread_local int injectedErrno = 0;
// Means something only while injectedSet is true; null then stands for a failure without a
// message.
thread_local const char* injectedMessage = nullptr;

// Not Libnbd(): with the fake installed that would lead back into these functions and recurse.
const LibnbdCalls& Real() { return RealLibnbdCalls(); }
}  // namespace

struct FakeCalls {
  static FakeLibnbd& F() { return FakeLibnbd::Get(); }

  // True tells the caller to return -1 without forwarding. The call is counted either way.
  static bool Fail(Call call) {
    F().calls_[static_cast<int>(call)]++;
    FakeLibnbd::Injected inj;
    if (!F().TakeFailure(call, &inj)) {
      injectedSet = false;
      return false;
    }
    injectedSet = true;
    injectedErrno = inj.errnoValue;
    injectedMessage = inj.message;
    return true;
  }

  static void NoteSubmitted() {
    int64_t now = ++F().inFlight_;
    int64_t max = F().maxInFlight_.load();
    // A failed exchange reloads `max`, so the loop ends once another thread has stored a higher
    // value: with now 4 and max 3, a concurrent 5 makes 4 > 5 false and the 5 stays.
    while (now > max && !F().maxInFlight_.compare_exchange_weak(max, now)) {
    }
  }

  static nbd_handle* Create() {
    injectedSet = false;
    return Real().create();
  }
  static int AioConnectUri(nbd_handle* h, const char* uri) {
    if (Fail(Call::kConnectUri)) return -1;
    return Real().aio_connect_uri(h, uri);
  }
  static int64_t AioPread(nbd_handle* h, void* buf, size_t count, uint64_t offset,
                          nbd_completion_callback cb, uint32_t flags) {
    // The exchange clears the switch, so one submission throws. It comes before Fail, so that
    // submission is not counted and uses up no script entry.
    if (F().throwOnSubmit_.exchange(false)) throw std::bad_alloc();
    if (Fail(Call::kAioPread)) return -1;
    int64_t cookie = Real().aio_pread(h, buf, count, offset, cb, flags);
    if (cookie != -1) NoteSubmitted();
    return cookie;
  }
  static int AioCommandCompleted(nbd_handle* h, uint64_t cookie) {
    // A held check is counted but takes no script entry, so scripted failures wait until the hold
    // ends.
    if (F().holdCompletions_.load()) {
      F().calls_[static_cast<int>(Call::kAioCommandCompleted)]++;
      injectedSet = false;
      return 0;
    }
    if (Fail(Call::kAioCommandCompleted)) return -1;
    int r = Real().aio_command_completed(h, cookie);
    // -1 lowers the count as 1 does, because libnbd also retires a command that finished with an
    // error. An injected -1 above leaves it alone: libnbd was not asked and still has the command.
    if (r != 0) F().inFlight_--;
    return r;
  }
  static int Poll(nbd_handle* h, int timeout) {
    {
      // The inner block releases mu_ before Fail, which locks it again in TakeFailure; holding it
      // across would deadlock. The same holds for the writes and zeros below.
      std::lock_guard lock(F().mu_);
      if (F().pollTimes_.size() < 100000) {
        F().pollTimes_.push_back(std::chrono::steady_clock::now());
      }
    }
    if (Fail(Call::kPoll)) return -1;
    return Real().poll(h, timeout);
  }
  static int Pwrite(nbd_handle* h, const void* buf, size_t count, uint64_t offset, uint32_t flags) {
    {
      // Recorded before the script is consulted, so attempts that are made to fail show up in
      // Pwrites() too.
      std::lock_guard lock(F().mu_);
      F().pwrites_.push_back({offset, count});
    }
    if (Fail(Call::kPwrite)) return -1;
    return Real().pwrite(h, buf, count, offset, flags);
  }
  static int64_t AioPwrite(nbd_handle* h, const void* buf, size_t count, uint64_t offset,
                           nbd_completion_callback cb, uint32_t flags) {
    {
      std::lock_guard lock(F().mu_);
      F().pwrites_.push_back({offset, count});
    }
    if (Fail(Call::kPwrite)) return -1;
    int64_t cookie = Real().aio_pwrite(h, buf, count, offset, cb, flags);
    if (cookie != -1) NoteSubmitted();
    return cookie;
  }
  static int Zero(nbd_handle* h, uint64_t count, uint64_t offset, uint32_t flags) {
    {
      std::lock_guard lock(F().mu_);
      // libnbd takes the count before the offset here, while WriteCall has the offset first.
      F().zeros_.push_back({offset, static_cast<size_t>(count)});
    }
    if (Fail(Call::kZero)) return -1;
    return Real().zero(h, count, offset, flags);
  }
  static int Flush(nbd_handle* h, uint32_t flags) {
    if (Fail(Call::kFlush)) return -1;
    return Real().flush(h, flags);
  }
  static int64_t AioFlush(nbd_handle* h, nbd_completion_callback cb, uint32_t flags) {
    if (Fail(Call::kAioFlush)) return -1;
    int64_t cookie = Real().aio_flush(h, cb, flags);
    // A flush counts as in flight too, until AioCommandCompleted retires it.
    if (cookie != -1) NoteSubmitted();
    return cookie;
  }
  static int AioDisconnect(nbd_handle* h, uint32_t flags) {
    if (Fail(Call::kShutdown)) return -1;
    return Real().aio_disconnect(h, flags);
  }
  static void Close(nbd_handle* h) {
    // Does not go through Fail: closing returns nothing, so a script for kClose would have no
    // effect.
    F().calls_[static_cast<int>(Call::kClose)]++;
    injectedSet = false;
    Real().close(h);
  }
  static int GetErrno() { return injectedSet ? injectedErrno : Real().get_errno(); }
  static const char* GetError() { return injectedSet ? injectedMessage : Real().get_error(); }
};

namespace {
// Entries that point straight at libnbd are neither counted nor scriptable. Designated
// initializers must follow the member order of LibnbdCalls.
constexpr LibnbdCalls kFake = {
    .create = &FakeCalls::Create,
    .set_uri_allow_transports = &nbd_set_uri_allow_transports,
    .set_uri_allow_local_file = &nbd_set_uri_allow_local_file,
    .set_pread_initialize = &nbd_set_pread_initialize,
    .add_meta_context = &nbd_add_meta_context,
    .aio_connect_uri = &FakeCalls::AioConnectUri,
    .aio_is_connecting = &nbd_aio_is_connecting,
    .aio_is_ready = &nbd_aio_is_ready,
    .aio_get_fd = &nbd_aio_get_fd,
    .aio_pread = &FakeCalls::AioPread,
    .aio_command_completed = &FakeCalls::AioCommandCompleted,
    .poll = &FakeCalls::Poll,
    .pwrite = &FakeCalls::Pwrite,
    .aio_pwrite = &FakeCalls::AioPwrite,
    .zero = &FakeCalls::Zero,
    .flush = &FakeCalls::Flush,
    .can_flush = &nbd_can_flush,
    .can_multi_conn = &nbd_can_multi_conn,
    .get_size = &nbd_get_size,
    .can_meta_context = &nbd_can_meta_context,
    .block_status = &nbd_block_status,
    .aio_flush = &FakeCalls::AioFlush,
    .aio_disconnect = &FakeCalls::AioDisconnect,
    .aio_is_closed = &nbd_aio_is_closed,
    .aio_is_dead = &nbd_aio_is_dead,
    .close = &FakeCalls::Close,
    .get_errno = &FakeCalls::GetErrno,
    .get_error = &FakeCalls::GetError,
};
}  // namespace

FakeLibnbd& FakeLibnbd::Get() {
  // Never destroyed, so threads still running at process exit can use it.
  static FakeLibnbd* fake = new FakeLibnbd;
  return *fake;
}

const LibnbdCalls* FakeLibnbd::Table() const { return &kFake; }

void FakeLibnbd::Reset() {
  std::lock_guard lock(mu_);
  for (auto& s : scripts_) s.clear();
  pwrites_.clear();
  zeros_.clear();
  pollTimes_.clear();
  for (auto& c : calls_) c = 0;
  // Call Reset with no command in flight: one retired afterwards would take the count to -1.
  inFlight_ = 0;
  maxInFlight_ = 0;
  holdCompletions_ = false;
  throwOnSubmit_ = false;
}

// The in-flight counts stay, since commands already submitted will still be retired against them.
void FakeLibnbd::ForgetCalls() {
  std::lock_guard lock(mu_);
  pwrites_.clear();
  zeros_.clear();
  pollTimes_.clear();
  for (auto& c : calls_) c = 0;
}

void FakeLibnbd::FailNext(Call call, std::vector<int> errnos, const char* message) {
  std::lock_guard lock(mu_);
  // Entries queue up behind those still unused. The message pointer is stored, not the text, so it
  // must stay valid until the failure has been reported.
  for (int e : errnos) scripts_[static_cast<int>(call)].push_back({e, message});
}

bool FakeLibnbd::TakeFailure(Call call, Injected* out) {
  std::lock_guard lock(mu_);
  auto& script = scripts_[static_cast<int>(call)];
  if (script.empty()) return false;
  *out = script.front();
  script.pop_front();
  // A kPass entry is used up as well: after FailNext(Call::kPoll, {4, -1, 5}) the first poll fails
  // with 4, the second reaches libnbd and the third fails with 5.
  return out->errnoValue != kPass;
}

std::vector<WriteCall> FakeLibnbd::Pwrites() {
  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::lock_guard lock(mu_);
  return pwrites_;
}

std::vector<WriteCall> FakeLibnbd::Zeros() {
  std::lock_guard lock(mu_);
  return zeros_;
}

// Holds at most the first 100000 polls since the last clearing; Calls(Call::kPoll) goes on
// counting.
std::vector<std::chrono::steady_clock::time_point> FakeLibnbd::PollTimes() {
  std::lock_guard lock(mu_);
  return pollTimes_;
}

}  // namespace vexlin::nbd::testing
