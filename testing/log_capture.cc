/*
 * Redirects descriptor 2 to a temporary file and later restores it from a saved duplicate, so both
 * stdio output and direct writes are captured for Text and WaitFor to search.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/wait.h"

namespace vexlin::testing {

LogCapture::LogCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/vexlin-log-XXXXXX";
  fd_ = ::mkstemp(name);
  path_ = name;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::string text = Text();
  ::close(fd_);
  ::unlink(path_.c_str());
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured log:\n%s", text.c_str());
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // Standard error shares this descriptor's file offset; pread leaves it alone, where seeking
    // back would misplace the next log line.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  return testing::WaitFor([&] { return Text().find(text) != std::string::npos; }, limit);
}

}  // namespace vexlin::testing
