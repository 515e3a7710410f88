// Termination signals (SIGTERM from `systemctl stop` or a package upgrade, SIGINT from
// a terminal): the first starts an orderly stop, a second ends the process at once.
#pragma once

#include <functional>

namespace vexlin::cmd {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts from
// then on, so that only the signal thread takes them. Call it first in main, before
// any other thread exists.
void BlockTerminationSignals();

// Starts the signal thread. The first SIGTERM or SIGINT runs `stop` with the signal's
// number on a thread of its own; a second one ends the process by the signal's default
// action, whatever `stop` is doing. Both threads are detached: they live as long as
// the process, which may end while they still wait.
void HandleTerminationSignals(std::function<void(int signal)> stop);

}  // namespace vexlin::cmd
