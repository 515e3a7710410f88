// What a transfer shows while it runs: on a terminal one line redrawn in place, off a
// terminal a line every interval (10 s unless told), and at the end a summary line.
//
//   2.0 GiB of 8.0 GiB (25%), data 256.0 MiB, zero 1.8 GiB, 1.1 GiB/s, 0:05 left
//   uploaded 8.0 GiB in 6.8 s, 1.2 GiB/s: 512.0 MiB data, 7.5 GiB zero
//   downloaded 8.0 GiB in 0.6 s, 13.3 GiB/s: 512.0 MiB fetched, 7.5 GiB skipped as zero
//
// "data" counts the bytes that travelled, "zero" those that did not (zeroed with a
// PATCH on upload, left as holes on download); the rate counts both. The time left is
// that of the data still to move at the rate data has moved: zeros cost next to
// nothing; the rates count the bytes that moved, data only. After 5 s in which no byte
// moved the time left gives way to how long it has been stalled:
//
//   2.0 GiB of 8.0 GiB (25%), data 256.0 MiB, zero 1.8 GiB, 0 B/s, stalled 0:07
//
// On a terminal the line is cut to its width, so that it never wraps. With --json,
// progress lines are JSON objects instead (with "stalled":SECONDS once stalled):
//
//   {"data":268435456,"done":2147483648,"event":"progress","seconds":2,"total":8589934592,"zero":1879048192}
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vexlin::transfer {

using Clock = std::chrono::steady_clock;

struct ProgressCounts {
  int64_t total = 0;
  int64_t data = 0;
  int64_t zero = 0;
  int64_t plannedData = -1;  // the data bytes the transfer moves; -1 when not known
  int64_t Done() const { return data + zero; }
};

// "512 B", "1.5 KiB", "8.0 GiB": binary units, one decimal.
std::string FormatBytes(int64_t bytes);
// "0:05", "12:34", "1:02:03"; "--:--" for a time not known.
std::string FormatDuration(double seconds);

// How long no byte may move before the line says the transfer is stalled.
inline constexpr double kStalledSeconds = 5;

// The running line and the summary line for `counts` after `seconds`, `stalled` of them
// without a byte moving; the running line at most `width` - 1 bytes long when `width`
// is positive.
std::string ProgressLine(const ProgressCounts& counts, double seconds, int width = 0,
                         double stalled = 0);
std::string ProgressJson(const ProgressCounts& counts, double seconds, double stalled = 0);
// What a summary calls the two kinds of bytes.
struct KindWords {
  const char* data = "data";
  const char* zero = "zero";
};
std::string SummaryLine(const char* verb, const ProgressCounts& counts, double seconds,
                        const KindWords& words = {});

class ProgressMeter {
 public:
  enum class Mode { kQuiet, kTerminal, kLines, kJson };

  // Lines redrawn in place when `out` is a terminal, lines at intervals otherwise, JSON
  // lines at intervals with `json`.
  static Mode ModeFor(std::FILE* out, bool quiet, bool json = false);

  // Draws on `out`, which must outlive the meter; the clock starts now.
  ProgressMeter(std::FILE* out, Mode mode, double lineInterval, int64_t total,
                Clock::time_point now = Clock::now());

  // Counts finished bytes.
  void AddData(int64_t bytes) { counts_.data += bytes; }
  void AddZero(int64_t bytes) { counts_.zero += bytes; }
  // The data bytes the transfer is to move, for the time left.
  void Plan(int64_t dataBytes) { counts_.plannedData = dataBytes; }
  // The bytes that requests still in flight have moved so far: progress before their
  // pieces are counted, so that a slow piece is not taken for a stall.
  void InFlight(int64_t bytes) { inFlight_ = bytes; }
  const ProgressCounts& Counts() const { return counts_; }
  // Seconds since the meter started.
  double Elapsed(Clock::time_point now = Clock::now()) const {
    return std::chrono::duration<double>(now - start_).count();
  }

  // Draws the line if it is due: on a terminal at most five times a second, off one
  // once per interval.
  void Tick(Clock::time_point now = Clock::now());
  // Ends the running line and writes the summary (nothing when quiet or JSON).
  void Finish(const char* verb, Clock::time_point now = Clock::now(), const KindWords& words = {});
  // Ends a running terminal line without a summary, before an error is written.
  void Abandon();

 private:
  std::FILE* out_;
  Mode mode_;
  Clock::duration interval_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
  bool drawn_ = false;
  ProgressCounts counts_;
  int64_t inFlight_ = 0;
  int64_t lastMoved_ = 0;       // Done() + inFlight_ when a byte last moved
  Clock::time_point lastMove_;  // when that was
};

}  // namespace vexlin::transfer
