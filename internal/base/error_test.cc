/*
 * Pins down that the success value is empty and that errors match by shared record, even through a
 * wrapper.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace vexlin::base {
namespace {

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(ok.Cause());
}

TEST(Error, IdentityNotTextDecidesIs) {
  Error shared = Error::New("nbd session is closed");
  Error copy = shared;
  Error lookalike = Error::New("nbd session is closed");
  EXPECT_TRUE(copy.Is(shared));
  EXPECT_FALSE(lookalike.Is(shared));
  // Is() can find `shared` only through the cause link, since the wrapper has a record of its own.
  Error wrapped = Error::Wrap("first; retry failed: " + shared.Text(), shared);
  EXPECT_TRUE(wrapped.Is(shared));
  EXPECT_TRUE(wrapped.Cause().SameAs(shared));
}

}  // namespace
}  // namespace vexlin::base
