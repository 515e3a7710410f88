// Test support: byte sinks and sources for the NBD layer's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/nbd/session.h"
#include "testing/bytes.h"
#include "testing/wait.h"

namespace vexlin::nbd::testing {

// Keeps every byte written and counts the writes.
class CollectSink : public ByteSink {
 public:
  base::Error Write(const char* data, size_t n) override {
    bytes.append(data, n);
    writes++;
    return {};
  }
  std::string bytes;
  int writes = 0;
};

// Fails every write with `err`.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(base::Error e) : err(std::move(e)) {}
  base::Error Write(const char*, size_t) override { return err; }
  base::Error err;
};

// A source that answers each Read with the next scripted step. A step places up to
// `n` bytes (from a running byte counter, so the data is checkable), then reports eof
// or an error. After the script it reports eof.
class ScriptedSource : public ByteSource {
 public:
  struct Step {
    Step(size_t bytes, bool end = false, base::Error e = {}) : n(bytes), eof(end), err(e) {}
    size_t n;
    bool eof;
    base::Error err;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

  SourceRead Read(char* buf, size_t n) override {
    reads++;
    if (next_ == steps_.size()) return {.n = 0, .eof = true, .err = {}};
    Step& step = steps_[next_];
    size_t give = std::min(n, step.n);
    for (size_t i = 0; i < give; i++) buf[i] = ByteAt(produced_ + i);
    produced_ += give;
    step.n -= give;
    if (step.n > 0) return {.n = give, .eof = false, .err = {}};
    next_++;
    return {.n = give, .eof = step.eof, .err = step.err};
  }

  // The byte the source produces at position `i` of its stream.
  static char ByteAt(uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }
  static std::string BytesFrom(uint64_t start, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = ByteAt(start + i);
    return s;
  }

  int reads = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  uint64_t produced_ = 0;
};

// A source that holds all its bytes in memory and hands them over whole; it counts the
// reads through Read, which a write should not need.
class HeldSource : public ByteSource {
 public:
  explicit HeldSource(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  SourceRead Read(char*, size_t) override {
    reads++;
    return {.n = 0, .eof = true, .err = {}};
  }
  std::optional<std::vector<HeldBytes>> TakeHeld() override {
    return std::vector<HeldBytes>{{*bytes_, bytes_}};
  }

  int reads = 0;

 private:
  std::shared_ptr<const std::string> bytes_;
};

// The bytes of nbdkit's pattern plugin and the bounded wait, shared with the other
// folders' tests.
using vexlin::testing::PatternBytes;
using vexlin::testing::WaitFor;

}  // namespace vexlin::nbd::testing
