// The program's one logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, with a newline added unless the message
// ends with one. Each line is a single write made under the logger's lock, so lines
// from concurrent threads never interleave.
#pragma once

#include <string_view>

namespace vexlin::log {

// Writes one line.
void Print(std::string_view message);

// Writes one printf-formatted line.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// The line as it would be written at the given time (seconds since the epoch); the
// building block of Print, exposed for tests.
std::string FormatLine(long epochSeconds, std::string_view message);

}  // namespace vexlin::log
