/*
 * Receives SIGTERM and SIGINT through sigwait on a dedicated thread, so the stop callback runs as
 * ordinary code, free of the limits on signal handlers. Blocking must come first: a thread with
 * these signals unblocked could take one by its default action and end the process.
 */
#include "cmd/vexlin/signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace vexlin::cmd {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleTerminationSignals(std::function<void(int signal)> stop) {
  std::thread([stop = std::move(stop)] {
    sigset_t set = TerminationSignals();
    bool stopping = false;
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (!stopping) {
        stopping = true;
        // On its own thread, so this loop can wait for a second signal while stop runs.
        std::thread(stop, signal).detach();
        continue;
      }
      // The second signal: whoever sent it does not want to wait.
      std::signal(signal, SIG_DFL);
      // The signal is still blocked here, and raise would only leave it pending.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(signal);
    }
  }).detach();
}

}  // namespace vexlin::cmd
