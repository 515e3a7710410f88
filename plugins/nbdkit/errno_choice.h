// The error number an NBD client gets for a request the agent did not do: NBD carries
// a number only, so it must say what a client can act on (stop writing on a full disk,
// give up on a read-only export, try again on an I/O error).
#pragma once

#include "internal/client/agent.h"

namespace vexlin::nbdkit {

// EPERM for the agent's 403 (a transfer that does not go this way); EINVAL for 400
// and 416 (a request the agent will not take as asked); ENOTSUP for 405 and 501 (a
// method it lacks, which makes nbdkit write zeroes as data instead); for a 5xx the
// NBD server's own number as the agent quotes it ("(errno=28 ..."), folded onto the
// ones NBD has (ENOSPC for a full disk, quota or file size; EPERM for a read-only
// file system; EINVAL), else EIO; EIO for no answer, a 404 (the transfer went away)
// and any other answer.
int ErrnoFor(const client::Failure& failure);

}  // namespace vexlin::nbdkit
