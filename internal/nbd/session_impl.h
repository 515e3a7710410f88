// The inside of a Session, shared by session.cc and the tests that look at its lock.
#pragma once

#include <memory>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/nbd/client.h"
#include "internal/nbd/rw_mutex.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {

struct Session::Impl {
  // Set once when the Session is made; null once the connection is dropped or closed.
  std::unique_ptr<Client> client;  // guarded by mu
  // Reads and writes of data share it; Flush, ZeroRange, Close and Abort hold it alone.
  RWMutex mu;

  // Runs one data operation under the shared lock. A failure drops the connection,
  // after the shared lock has been released.
  template <typename Fn>
  base::Error withSharedClient(Session& session, Fn fn) {
    base::Error err;
    {
      std::shared_lock lock(mu);
      if (!client) return ErrSessionClosed();
      err = fn(*client);
    }
    if (err) session.Abort();
    return err;
  }

  // Drops the connection without a disconnect; mu must be held exclusively. Destroying
  // the client joins its read loop, which ends promptly once its done signal is raised.
  void abortLocked() {
    if (client) {
      client->close();
      client.reset();
    }
  }
};

}  // namespace vexlin::nbd
