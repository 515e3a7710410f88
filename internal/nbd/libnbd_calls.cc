#include "internal/nbd/libnbd_calls.h"

namespace vexlin::nbd {

namespace {
// Function addresses of libnbd itself; initialised before main, so the table in use
// is never observed half-built.
constexpr LibnbdCalls kReal = {
    .create = &nbd_create,
    .connect_uri = &nbd_connect_uri,
    .aio_pread = &nbd_aio_pread,
    .aio_command_completed = &nbd_aio_command_completed,
    .poll = &nbd_poll,
    .pwrite = &nbd_pwrite,
    .zero = &nbd_zero,
    .flush = &nbd_flush,
    .shutdown = &nbd_shutdown,
    .close = &nbd_close,
    .get_errno = &nbd_get_errno,
    .get_error = &nbd_get_error,
};
}  // namespace

const LibnbdCalls& RealLibnbdCalls() { return kReal; }

namespace internal {
constinit std::atomic<const LibnbdCalls*> libnbdCallsInUse{&kReal};
}  // namespace internal

}  // namespace vexlin::nbd
