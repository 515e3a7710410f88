// The text of an error number, the same on every machine.
#pragma once

#include <string>

namespace vexlin::base {

// The C library's message for `errnoValue` with a lower-case first letter
// ("connection reset by peer"), or "errno N" for numbers without one (0, 41, 58,
// negative, 133 and up). Written out rather than taken from strerror at run time, so
// that the texts clients see do not depend on the C library or locale of the machine.
std::string ErrnoDescription(int errnoValue);

}  // namespace vexlin::base
