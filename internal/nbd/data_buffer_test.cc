// The buffer pool gives the memory of a burst back once it has lain idle.
#include "internal/nbd/data_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/wait.h"

namespace vexlin::nbd {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(DataBuffer, IdleBuffersGoBackToTheSystemAfterABurst) {
  {
    // Sixteen concurrent downloads' worth of read pieces, touched as reads touch them.
    std::vector<DataBuffer> burst;
    for (int i = 0; i < 48; ++i) {
      burst.push_back(DataBuffer::Allocate(2 * kMiB));
      ASSERT_TRUE(burst.back());
      std::memset(burst.back().Data(), 1, 2 * kMiB);
    }
  }
  EXPECT_GE(DataBuffer::IdleBytes(), 64 * kMiB) << "the pool keeps what a burst gave back";
  // A steady stream goes on meanwhile: the buffer it reuses stays in the pool.
  EXPECT_TRUE(testing::WaitFor(
      [] {
        DataBuffer again = DataBuffer::Allocate(2 * kMiB);
        return DataBuffer::IdleBytes() <= 16 * kMiB;
      },
      std::chrono::seconds(10)))
      << DataBuffer::IdleBytes() << " bytes still idle";
  DataBuffer after = DataBuffer::Allocate(2 * kMiB);
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace vexlin::nbd
