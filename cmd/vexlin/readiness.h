// Readiness for the service manager (systemd's Type=notify).
#pragma once

namespace vexlin::cmd {

// Tells the service manager that the agent is ready: its listener accepts connections.
// Without a service manager (NOTIFY_SOCKET unset) it does nothing, so an agent started
// by hand behaves as before.
void NotifyReady();

// Tells the service manager that the agent has begun an orderly stop.
void NotifyStopping();

}  // namespace vexlin::cmd
