#include "internal/nbd/lost_writes.h"

#include <gtest/gtest.h>

namespace vexlin::nbd {
namespace {

// A flush clears only what it covers: the writes acknowledged before it was sent.
TEST(LostWrites, AFlushClearsOnlyTheRecordsItCovers) {
  const base::Error cut = base::Error::New("cut");
  LostWrites lost;
  lost.RecordUnflushed(cut, 7);
  lost.Cover(6);
  EXPECT_TRUE(lost.Why().SameAs(cut)) << "write 7 completed after the flush was sent";
  lost.Cover(7);
  EXPECT_FALSE(lost.Why());

  // Records of several connections: the flush must cover the latest of them.
  lost.RecordUnflushed(cut, 3);
  lost.RecordUnflushed(base::Error::New("later"), 9);
  lost.Cover(5);
  EXPECT_TRUE(lost.Why().SameAs(cut)) << "the first reason stands";
  lost.Cover(9);
  EXPECT_FALSE(lost.Why());

  // A failed flush is final, whatever later flushes cover.
  const base::Error failed = base::Error::New("nbd_flush failed");
  lost.RecordFlushFailure(failed);
  lost.Cover(100);
  EXPECT_TRUE(lost.Why().SameAs(failed));
}

TEST(LostWrites, SettleButWaitsOnlyForTheOtherConnections) {
  LostWrites lost;
  lost.Opened();
  lost.Opened();
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_FALSE(lost.SettleBut(2, soon)) << "both are the flushing session's own";
  base::Error err = lost.SettleBut(1, soon);
  EXPECT_NE(err.Text().find("still being dropped"), std::string::npos) << err.Text();
  lost.Released();
  EXPECT_FALSE(lost.SettleBut(1, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vexlin::nbd
