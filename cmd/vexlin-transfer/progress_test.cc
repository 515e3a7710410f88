#include "cmd/vexlin-transfer/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vexlin::transfer {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1024 * kMiB;

TEST(Progress, Units) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(512 * kMiB), "512.0 MiB");
  EXPECT_EQ(FormatBytes(kGiB - 1), "1.0 GiB");
  EXPECT_EQ(FormatBytes(8 * kGiB), "8.0 GiB");
  EXPECT_EQ(FormatDuration(5), "0:05");
  EXPECT_EQ(FormatDuration(754), "12:34");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatDuration(-1), "--:--");
}

TEST(Progress, Lines) {
  // 256 MiB of 512 MiB data moved in 2 s: the other 256 MiB take 2 s more, whatever the
  // zeros still to come.
  ProgressCounts c{8 * kGiB, 256 * kMiB, 1792 * kMiB, 512 * kMiB};
  // The rate is that of the data that moved: zeros cost nothing.
  EXPECT_EQ(ProgressLine(c, 2),
            "2.0 GiB of 8.0 GiB (25%), data 256.0 MiB, zero 1.8 GiB, 128.0 MiB/s, 0:02 left");
  // Without a plan, all that is left counts as data.
  c.plannedData = -1;
  EXPECT_EQ(ProgressLine(c, 2),
            "2.0 GiB of 8.0 GiB (25%), data 256.0 MiB, zero 1.8 GiB, 128.0 MiB/s, 0:48 left");
  // No data moved yet, then only zeros left.
  EXPECT_EQ(ProgressLine(ProgressCounts{100, 0, 50, 10}, 1),
            "50 B of 100 B (50%), data 0 B, zero 50 B, 0 B/s, --:-- left");
  EXPECT_EQ(ProgressLine(ProgressCounts{100, 10, 50, 10}, 1),
            "60 B of 100 B (60%), data 10 B, zero 50 B, 10 B/s, 0:00 left");
  // Five seconds without a byte: stalled, however much is left.
  EXPECT_EQ(ProgressLine(ProgressCounts{100, 10, 50, 10}, 9, 0, 7),
            "60 B of 100 B (60%), data 10 B, zero 50 B, 0 B/s, stalled 0:07");
  EXPECT_EQ(ProgressLine(ProgressCounts{100, 10, 50, 10}, 9, 0, 4.9),
            "60 B of 100 B (60%), data 10 B, zero 50 B, 1 B/s, 0:00 left");
  EXPECT_EQ(
      ProgressJson(ProgressCounts{100, 10, 50, 10}, 9, 7),
      R"({"data":10,"done":60,"event":"progress","seconds":9,"stalled":7,"total":100,"zero":50})");
  // Never wider than the terminal: its last column stays free.
  EXPECT_EQ(ProgressLine(c, 2, 20), "2.0 GiB of 8.0 GiB ");
  EXPECT_EQ(ProgressLine(c, 2, 200), ProgressLine(c, 2));
  EXPECT_EQ(ProgressJson(ProgressCounts{100, 10, 50, 10}, 1.5),
            R"({"data":10,"done":60,"event":"progress","seconds":1.5,"total":100,"zero":50})");
  EXPECT_EQ(ProgressLine(ProgressCounts{100, 0, 0}, 0),
            "0 B of 100 B (0%), data 0 B, zero 0 B, -- B/s, --:-- left");
  ProgressCounts end{8 * kGiB, 512 * kMiB, 7680 * kMiB};
  EXPECT_EQ(SummaryLine("uploaded", end, 4),
            "uploaded 8.0 GiB in 4.0 s, 128.0 MiB/s: 512.0 MiB data, 7.5 GiB zero");
}

// What a meter writes for a given mode, with ticks at the given seconds.
std::string Drawn(ProgressMeter::Mode mode, double interval, const std::vector<double>& ticks) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  const Clock::time_point t0{};
  {
    ProgressMeter meter(out, mode, interval, 100, t0);
    for (double s : ticks) {
      meter.AddData(10);
      meter.Tick(t0 +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
    }
    meter.Finish("uploaded", t0 + std::chrono::seconds(25));
  }
  // Closing the stream brings text and size up to date; the buffer is then the caller's to free,
  // after the copy.
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// The ticks at 1, 9 and 15 s count bytes but draw nothing: 15 is only 4.5 s after the line at
// 10.5. Rates truncate, so 30 B in 10.5 s shows as 2 B/s.
TEST(Progress, LinesOffATerminalComeAtTheInterval) {
  EXPECT_EQ(Drawn(ProgressMeter::Mode::kLines, 10, {1, 9, 10.5, 15, 21}),
            "30 B of 100 B (30%), data 30 B, zero 0 B, 2 B/s, 0:25 left\n"
            "50 B of 100 B (50%), data 50 B, zero 0 B, 2 B/s, 0:21 left\n"
            "uploaded 50 B in 25.0 s, 2 B/s: 50 B data, 0 B zero\n");
}

TEST(Progress, StalledOnceNoByteMovedForFiveSeconds) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  const Clock::time_point t0{};
  const auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  {
    ProgressMeter meter(out, ProgressMeter::Mode::kLines, 1, 100, t0);
    meter.AddData(10);
    meter.Tick(at(1));
    meter.InFlight(5);  // a request still moving: no stall
    meter.Tick(at(5.5));
    meter.Tick(at(11));  // nothing since 5.5 s
  }
  std::fclose(out);
  const std::string s(text, size);
  std::free(text);
  EXPECT_EQ(s,
            "10 B of 100 B (10%), data 10 B, zero 0 B, 10 B/s, 0:09 left\n"
            "10 B of 100 B (10%), data 10 B, zero 0 B, 1 B/s, 0:50 left\n"
            "10 B of 100 B (10%), data 10 B, zero 0 B, 0 B/s, stalled 0:06\n");
}

// The tick at 0.1 s falls inside the 200 ms interval, so the first line drawn already holds both
// additions.
TEST(Progress, TerminalRedrawsOneLine) {
  EXPECT_EQ(Drawn(ProgressMeter::Mode::kTerminal, 10, {0.1, 0.3}),
            "\r20 B of 100 B (20%), data 20 B, zero 0 B, 66 B/s, 0:01 left\x1b[K"
            "\r\x1b[Kuploaded 20 B in 25.0 s, 0 B/s: 20 B data, 0 B zero\n");
  EXPECT_EQ(Drawn(ProgressMeter::Mode::kQuiet, 10, {1, 20}), "");
}

}  // namespace
}  // namespace vexlin::transfer
