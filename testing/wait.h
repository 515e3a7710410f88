// A bounded wait for a condition.
#pragma once

#include <chrono>
#include <functional>

namespace vexlin::testing {

// Checks `done` every millisecond until it holds (true) or `limit` has passed (false).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vexlin::testing
