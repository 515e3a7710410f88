// The standard error of the test process, captured for checks.
#pragma once

#include <chrono>
#include <string>

namespace vexlin::testing {

// Sends standard error (the log) to a temporary file while alive; on destruction puts
// it back and, if the test has failed, prints what was captured.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far. Reads through the descriptor already open, so that it
  // works even when the test has used up every other one.
  std::string Text() const;
  // Waits (at most `limit`) until the log holds `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace vexlin::testing
