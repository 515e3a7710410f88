#include "cmd/vexlin/readiness.h"

#include <systemd/sd-daemon.h>

#include "internal/base/errno_text.h"
#include "internal/log/log.h"

namespace vexlin::cmd {

void NotifyReady() {
  // The unit is Type=notify so that `systemctl start` (and units ordered after this
  // one) return only once clients can connect, and a start whose bind fails is a failed
  // start. READY=1 is sent once, after listen(2): connections queue from then on.
  // sd_notify returns 0 without NOTIFY_SOCKET; NOTIFY_SOCKET stays set (other threads
  // may run, and unsetenv is not safe beside them; the agent starts no programs).
  int rc = sd_notify(0, "READY=1");
  if (rc < 0)
    log::Printf("cannot notify the service manager: %s", base::ErrnoDescription(-rc).c_str());
}

void NotifyStopping() {
  int rc = sd_notify(0, "STOPPING=1");
  if (rc < 0)
    log::Printf("cannot notify the service manager: %s", base::ErrnoDescription(-rc).c_str());
}

}  // namespace vexlin::cmd
