#include "cmd/vexlin-transfer/interrupt.h"

#include <atomic>
#include <csignal>

namespace vexlin::transfer {
namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to it");

void OnSignal(int signal) { caught.store(signal, std::memory_order_relaxed); }

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // The handler is gone once it ran: a second signal ends the process unhandled.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Interrupted() { return caught.load(std::memory_order_relaxed); }

base::Error InterruptedError() {
  return base::Error::New(Interrupted() == SIGTERM ? "interrupted by SIGTERM"
                                                   : "interrupted by SIGINT");
}

}  // namespace vexlin::transfer
