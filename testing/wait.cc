/*
 * Polls a condition against a steady-clock deadline, testing it before the clock, so it is tried
 * at least once even with a zero limit.
 */
#include "testing/wait.h"

#include <thread>

namespace vexlin::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vexlin::testing
