// The libnbd binding: the libnbd calls the NBD layer makes, reached through one table
// of function pointers. Production code always runs the real libnbd table; tests
// swap in a table of their own to make a call fail with a chosen error number (EINTR
// from nbd_poll or nbd_pwrite, which no real server produces on demand). A call costs
// one atomic load and one indirect call more than calling libnbd directly.
#pragma once

#include <libnbd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vexlin::nbd {

// One entry per libnbd function, with libnbd's own argument order.
struct LibnbdCalls {
  nbd_handle* (*create)();
  int (*set_uri_allow_transports)(nbd_handle* h, uint32_t mask);
  int (*set_uri_allow_local_file)(nbd_handle* h, bool allow);
  int (*set_pread_initialize)(nbd_handle* h, bool request);
  int (*add_meta_context)(nbd_handle* h, const char* name);
  int (*aio_connect_uri)(nbd_handle* h, const char* uri);
  int (*aio_is_connecting)(nbd_handle* h);
  int (*aio_is_ready)(nbd_handle* h);
  int (*aio_get_fd)(nbd_handle* h);
  int64_t (*aio_pread)(nbd_handle* h, void* buf, size_t count, uint64_t offset,
                       nbd_completion_callback completion, uint32_t flags);
  int (*aio_command_completed)(nbd_handle* h, uint64_t cookie);
  int (*poll)(nbd_handle* h, int timeoutMs);
  int (*pwrite)(nbd_handle* h, const void* buf, size_t count, uint64_t offset, uint32_t flags);
  int64_t (*aio_pwrite)(nbd_handle* h, const void* buf, size_t count, uint64_t offset,
                        nbd_completion_callback completion, uint32_t flags);
  int (*zero)(nbd_handle* h, uint64_t count, uint64_t offset, uint32_t flags);
  int (*flush)(nbd_handle* h, uint32_t flags);
  int (*can_flush)(nbd_handle* h);
  int (*can_multi_conn)(nbd_handle* h);
  int64_t (*get_size)(nbd_handle* h);
  int (*can_meta_context)(nbd_handle* h, const char* name);
  int (*block_status)(nbd_handle* h, uint64_t count, uint64_t offset,
                      nbd_extent_callback extentCallback, uint32_t flags);
  int64_t (*aio_flush)(nbd_handle* h, nbd_completion_callback completion, uint32_t flags);
  int (*aio_disconnect)(nbd_handle* h, uint32_t flags);
  int (*aio_is_closed)(nbd_handle* h);
  int (*aio_is_dead)(nbd_handle* h);
  void (*close)(nbd_handle* h);
  int (*get_errno)();
  const char* (*get_error)();
};

// The table that calls libnbd itself.
const LibnbdCalls& RealLibnbdCalls();

namespace internal {
extern std::atomic<const LibnbdCalls*> libnbdCallsInUse;
}  // namespace internal

// The table every call of the NBD layer goes through.
inline const LibnbdCalls& Libnbd() {
  return *internal::libnbdCallsInUse.load(std::memory_order_acquire);
}

// For tests: makes `calls` the table in use for the lifetime of this object, then
// restores the previous one. `calls` must outlive it. Install it before dialling and
// remove it only after every client that may use it has been closed.
class ScopedLibnbdCalls {
 public:
  explicit ScopedLibnbdCalls(const LibnbdCalls* calls)
      : previous_(internal::libnbdCallsInUse.exchange(calls, std::memory_order_acq_rel)) {}
  ~ScopedLibnbdCalls() { internal::libnbdCallsInUse.store(previous_, std::memory_order_release); }
  ScopedLibnbdCalls(const ScopedLibnbdCalls&) = delete;
  ScopedLibnbdCalls& operator=(const ScopedLibnbdCalls&) = delete;

 private:
  const LibnbdCalls* previous_;
};

}  // namespace vexlin::nbd
