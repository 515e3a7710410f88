/*
 * Formats timestamped lines and writes them to standard error. Printf expands its arguments and
 * passes the text to Print, which stamps it through FormatLine and hands the whole line to
 * WriteAll. Fatal goes through Print too, so its line is written before the process ends.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "internal/base/strings.h"

namespace vexlin::log {
namespace {

std::mutex& LoggerMutex() {
  static std::mutex mu;
  return mu;
}

void WriteAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(LoggerMutex());
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line, so the loop resumes after the n bytes already taken,
  // still under the lock.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Standard error is gone; nothing better to do.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLine(long epochSeconds, std::string_view message) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line.append(message);
  // An empty message is tested first because back() on it is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  WriteAll(FormatLine(static_cast<long>(::time(nullptr)), message));
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = base::VFormat(format, args);
  va_end(args);
  Print(message);
}

void Fatal(std::string_view message) {
  Print(message);
  // _Exit runs no atexit handlers or static destructors.
  std::_Exit(1);
}

}  // namespace vexlin::log
