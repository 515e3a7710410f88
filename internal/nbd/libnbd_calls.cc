/*
 * Holds the table of real libnbd functions and the atomic pointer that picks the table in use:
 * Libnbd() loads that pointer on each call, and ScopedLibnbdCalls swaps it and later puts the
 * earlier one back.
 */
#include "internal/nbd/libnbd_calls.h"

namespace vexlin::nbd {

namespace {
// Function addresses of libnbd itself; initialised before main, so the table in use
// is never observed half-built.
constexpr LibnbdCalls kReal = {
    .create = &nbd_create,
    .set_uri_allow_transports = &nbd_set_uri_allow_transports,
    .set_uri_allow_local_file = &nbd_set_uri_allow_local_file,
    .set_pread_initialize = &nbd_set_pread_initialize,
    .add_meta_context = &nbd_add_meta_context,
    .aio_connect_uri = &nbd_aio_connect_uri,
    .aio_is_connecting = &nbd_aio_is_connecting,
    .aio_is_ready = &nbd_aio_is_ready,
    .aio_get_fd = &nbd_aio_get_fd,
    .aio_pread = &nbd_aio_pread,
    .aio_command_completed = &nbd_aio_command_completed,
    .poll = &nbd_poll,
    .pwrite = &nbd_pwrite,
    .aio_pwrite = &nbd_aio_pwrite,
    .zero = &nbd_zero,
    .flush = &nbd_flush,
    .can_flush = &nbd_can_flush,
    .can_multi_conn = &nbd_can_multi_conn,
    .get_size = &nbd_get_size,
    .can_meta_context = &nbd_can_meta_context,
    .block_status = &nbd_block_status,
    .aio_flush = &nbd_aio_flush,
    .aio_disconnect = &nbd_aio_disconnect,
    .aio_is_closed = &nbd_aio_is_closed,
    .aio_is_dead = &nbd_aio_is_dead,
    .close = &nbd_close,
    .get_errno = &nbd_get_errno,
    .get_error = &nbd_get_error,
};
}  // namespace

// Still the real table while a test has another installed; its storage is static, so the reference
// holds until the program ends.
const LibnbdCalls& RealLibnbdCalls() { return kReal; }

namespace internal {
// constinit rejects a start value that needs code at run time, so even other static initialisers
// find a table here.
constinit std::atomic<const LibnbdCalls*> libnbdCallsInUse{&kReal};
}  // namespace internal

}  // namespace vexlin::nbd
