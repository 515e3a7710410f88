/*
 * Turns a transfer's byte counts into progress text and writes it to an output stream at a limited
 * pace. The pipeline's loop adds finished pieces to the counts, reports the bytes in flight and
 * calls Tick on each pass; Tick notes whether anything moved and, once the interval is over,
 * writes a terminal line, a plain line or a JSON object. The formatting functions work only from
 * the counts and times passed to them. In terminal mode one line is redrawn in place, so Finish or
 * Abandon has to come last to clear it.
 */
#include "cmd/vexlin-transfer/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace vexlin::transfer {
namespace {

constexpr auto kTerminalInterval = std::chrono::milliseconds(200);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Rate(int64_t bytes, double seconds) {
  if (seconds <= 0) return "-- B/s";
  return FormatBytes(static_cast<int64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

// The columns of the terminal `out` is; 0 when not known.
int Columns(std::FILE* out) {
  // The request fails when `out` is no terminal; the 0 returned then makes ProgressLine leave its
  // text uncut.
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return base::Format("%lld B", static_cast<long long>(bytes));
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The limit is 1023.95, not 1024, because %.1f would round anything from there up to "1024.0":
  // 1048575 bytes are 1023.999 KiB and print as "1.0 MiB". The test on `unit` keeps the index
  // inside kUnits.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return base::Format("%.1f %s", v, kUnits[unit]);
}

std::string FormatDuration(double seconds) {
  // Written as a negation so that NaN is caught too; the upper bound keeps the cast below in
  // range.
  if (!(seconds >= 0) || seconds > 1e9) return "--:--";
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and never "0:60".
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return base::Format("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return base::Format("%lld:%02lld", s / 60, s % 60);
}

std::string ProgressLine(const ProgressCounts& c, double seconds, int width, double stalled) {
  const int64_t done = c.Done();
  // Division truncates, so 999 of 1000 shows 99%; an empty transfer counts as complete.
  const int percent = c.total > 0 ? static_cast<int>(done * 100 / c.total) : 100;
  // Without a plan, everything not done yet counts as data still to move.
  const int64_t dataLeft = c.plannedData >= 0 ? c.plannedData - c.data : c.total - done;
  std::string left = "--:-- left";
  // A stall outranks any estimate, which would rest on a rate that no longer holds.
  if (stalled >= kStalledSeconds) {
    left = "stalled " + FormatDuration(stalled);
  } else if (dataLeft <= 0) {
    left = FormatDuration(0) + " left";
  } else if (c.data > 0 && seconds > 0) {
    // Scales the time spent by data left over data done: 300 MiB left after 100 MiB in 20 s gives
    // "1:00 left".
    left = FormatDuration(static_cast<double>(dataLeft) * seconds / static_cast<double>(c.data)) +
           " left";
  }
  // The rate is that of the bytes that moved: zeros skipped or zeroed cost nothing.
  std::string line =
      base::Format("%s of %s (%d%%), data %s, zero %s, %s, %s", FormatBytes(done).c_str(),
                   FormatBytes(c.total).c_str(), percent, FormatBytes(c.data).c_str(),
                   FormatBytes(c.zero).c_str(),
                   Rate(stalled >= kStalledSeconds ? 0 : c.data, seconds).c_str(), left.c_str());
  // The last column stays free: a line that fills it wraps on some terminals.
  if (width > 0 && line.size() > static_cast<size_t>(width - 1)) line.resize(width - 1);
  return line;
}

std::string ProgressJson(const ProgressCounts& c, double seconds, double stalled) {
  json::Object o{{"event", "progress"}, {"total", c.total}, {"done", c.Done()},
                 {"data", c.data},      {"zero", c.zero},   {"seconds", seconds}};
  // The key is present only during a stall, so a reader must accept its absence.
  if (stalled >= kStalledSeconds) o.emplace("stalled", stalled);
  return json::Write(o);
}

std::string SummaryLine(const char* verb, const ProgressCounts& c, double seconds,
                        const KindWords& words) {
  return base::Format("%s %s in %.1f s, %s: %s %s, %s %s", verb, FormatBytes(c.Done()).c_str(),
                      seconds, Rate(c.data, seconds).c_str(), FormatBytes(c.data).c_str(),
                      words.data, FormatBytes(c.zero).c_str(), words.zero);
}

ProgressMeter::Mode ProgressMeter::ModeFor(std::FILE* out, bool quiet, bool json) {
  if (quiet) return Mode::kQuiet;
  if (json) return Mode::kJson;
  return ::isatty(::fileno(out)) == 1 ? Mode::kTerminal : Mode::kLines;
}

ProgressMeter::ProgressMeter(std::FILE* out, Mode mode, double lineInterval, int64_t total,
                             Clock::time_point now)
    : out_(out),
      mode_(mode),
      interval_(mode == Mode::kTerminal ? Clock::duration(kTerminalInterval)
                                        : std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(lineInterval))),
      start_(now),
      lastDrawn_(now),
      lastMove_(now) {
  counts_.total = total;
}

void ProgressMeter::Tick(Clock::time_point now) {
  // Bytes in flight count, so a long piece still arriving is no stall. Any difference is movement,
  // even a drop when a retried request starts again from zero. This runs before the interval test
  // so that movement between two draws is seen.
  if (const int64_t moved = counts_.Done() + inFlight_; moved != lastMoved_) {
    lastMoved_ = moved;
    lastMove_ = now;
  }
  if (mode_ == Mode::kQuiet || now - lastDrawn_ < interval_) return;
  lastDrawn_ = now;
  const double seconds = Seconds(now - start_);
  const double stalled = Seconds(now - lastMove_);
  if (mode_ == Mode::kJson) {
    std::fprintf(out_, "%s\n", ProgressJson(counts_, seconds, stalled).c_str());
    std::fflush(out_);
    return;
  }
  const std::string line =
      ProgressLine(counts_, seconds, mode_ == Mode::kTerminal ? Columns(out_) : 0, stalled);
  if (mode_ == Mode::kTerminal) {
    // Back to the line's start, the new text, then clear what a longer line left.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    drawn_ = true;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void ProgressMeter::Finish(const char* verb, Clock::time_point now, const KindWords& words) {
  if (mode_ == Mode::kQuiet || mode_ == Mode::kJson) return;
  // Clears the redrawn line first, so the summary does not land on top of its remains.
  Abandon();
  std::fprintf(out_, "%s\n", SummaryLine(verb, counts_, Seconds(now - start_), words).c_str());
  std::fflush(out_);
}

void ProgressMeter::Abandon() {
  // Without a drawn line there is nothing to erase, and clearing would wipe whatever else stands
  // on the cursor's line.
  if (mode_ == Mode::kTerminal && drawn_) {
    std::fprintf(out_, "\r\x1b[K");
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace vexlin::transfer
