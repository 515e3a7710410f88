/*
 * Checks the line layout under two fixed time zones, and Fatal's output and exit status.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vexlin::log {
namespace {

TEST(FormatLine, LocalDateTimeAndOneNewline) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset follows every change.
  tzset();
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(FormatLine(1772600767, "vexlin 1.0.4 listening on :16445"),
            "2026/03/04 05:06:07 vexlin 1.0.4 listening on :16445\n");
  EXPECT_EQ(FormatLine(1772600767, "already ends\n"), "2026/03/04 05:06:07 already ends\n");
  EXPECT_EQ(FormatLine(1772600767, ""), "2026/03/04 05:06:07 \n");
  // Berlin is one hour ahead of UTC in early March, so 05:06:07 becomes 06:06:07.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLine(1772600767, "x"), "2026/03/04 06:06:07 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  // EXPECT_EXIT runs Fatal in a child process, so the test program survives.
  EXPECT_EXIT(Fatal("http: Server closed"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Server closed\n$");
}

}  // namespace
}  // namespace vexlin::log
