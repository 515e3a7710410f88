// TransferProgress: what the agent has done for one registered transfer, for the
// progress route. Every figure is an atomic, so that counting costs the data path no
// lock; a reader sees each figure as it stood at some moment of its read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "internal/http/message.h"

namespace vexlin::server {

class TransferProgress {
 public:
  struct Figures {
    int64_t bytesRead = 0;     // image bytes sent to download clients
    int64_t bytesWritten = 0;  // image bytes written for upload clients
    int64_t requestsServed = 0;
    int64_t requestsFailed = 0;
    // When the transfer was registered, or a request of it last began or ended; Unix
    // seconds.
    int64_t lastActivity = 0;
  };

  TransferProgress() { Touch(); }

  void AddBytesRead(int64_t n) { bytesRead_.fetch_add(n, std::memory_order_relaxed); }
  void AddBytesWritten(int64_t n) { bytesWritten_.fetch_add(n, std::memory_order_relaxed); }
  void RequestDone(bool served) {
    (served ? served_ : failed_).fetch_add(1, std::memory_order_relaxed);
    Touch();
  }
  void Touch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    lastActivity_.store(std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                        std::memory_order_relaxed);
  }
  // Counts an upload of the transfer running from now until UploadEnded; true when no
  // other upload of this registration was running.
  bool UploadBegan() { return uploadsRunning_.fetch_add(1, std::memory_order_relaxed) == 0; }
  void UploadEnded() { uploadsRunning_.fetch_sub(1, std::memory_order_relaxed); }
  Figures Get() const {
    return {bytesRead_.load(std::memory_order_relaxed),
            bytesWritten_.load(std::memory_order_relaxed), served_.load(std::memory_order_relaxed),
            failed_.load(std::memory_order_relaxed), lastActivity_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<int64_t> bytesRead_{0};
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> lastActivity_{0};
  std::atomic<int> uploadsRunning_{0};
};

// One image request of a registered transfer, counted into the transfer's progress when
// it ends: served when it answered below 400 and ran to its end, failed otherwise (an
// error answer, a body cut short, a client gone, a fault).
class ProgressScope {
 public:
  ProgressScope(TransferProgress& progress, const http::ResponseWriter& writer)
      : progress_(progress), writer_(writer), exceptions_(std::uncaught_exceptions()) {
    progress_.Touch();
  }
  ~ProgressScope() {
    const int status = writer_.Status();
    const bool faulted = std::uncaught_exceptions() > exceptions_;
    progress_.RequestDone(!failed_ && !faulted && status < 400);
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  // The answer's status says success, but the request did not do all it promised.
  void Failed() { failed_ = true; }

 private:
  TransferProgress& progress_;
  const http::ResponseWriter& writer_;
  const int exceptions_;
  bool failed_ = false;
};

}  // namespace vexlin::server
