/*
 * Checks Checksum against testing::DefinedChecksum, which gets the whole image, zeros included.
 * The first test builds each image in memory, then walks its blocks: data blocks are hashed and
 * added, zero blocks are only counted and handed over as runs. The second test checks the limits
 * of IsBlockSize.
 */
#include "internal/imagesum/imagesum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace vexlin::imagesum {
namespace {

constexpr int64_t kKiB = 1024;

TEST(Checksum, ZeroBlocksNeverReadGiveTheDefinitionsChecksum) {
  // Each case: the image's size, and which blocks hold data (the rest are zeros, handed
  // over as runs of zero blocks the way both programs do).
  struct Case {
    const char* name;
    int64_t size;
    std::vector<bool> data;  // per block
  };
  // The smallest size IsBlockSize accepts; even so the 600-block image takes about 37.5 MiB.
  const int64_t b = 64 * kKiB;
  const Case cases[] = {
      {"all data", 4 * b, {true, true, true, true}},
      {"all zeros", 4 * b, {false, false, false, false}},
      {"zeros with a short tail", 3 * b + 512, {false, false, false, false}},
      {"data, a long zero run, a short data tail", 600 * b + 100,
       [] {
         // The 599 zero blocks between the data exceed one batch of 256 digests, so the batching
         // loop runs three times, the last for 87.
         std::vector<bool> v(601, false);
         v[0] = v[600] = true;
         return v;
       }()},
      {"a data block between zero runs, a zero tail",
       5 * b + 7,
       {false, false, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < c.data.size(); ++i) {
      if (!c.data[i]) continue;
      const int64_t end = std::min<int64_t>(c.size, static_cast<int64_t>(i + 1) * b);
      for (int64_t at = static_cast<int64_t>(i) * b; at < end; ++at) {
        // Never a zero byte, and since 23 does not divide the block size, neighbouring blocks
        // differ and a swapped order would change the checksum.
        image[static_cast<size_t>(at)] = static_cast<char>('a' + at % 23);
      }
    }
    Checksum sum(b);
    Sha256 sha;
    int64_t zeros = 0;  // zero blocks waiting to go in as one run
    for (size_t i = 0; i < c.data.size(); ++i) {
      const int64_t at = static_cast<int64_t>(i) * b;
      const int64_t len = std::min(b, c.size - at);
      if (!c.data[i]) {
        ++zeros;
        // Only a run that reaches the image's end can have a short last block: 3 * b + 512 ends in
        // AddZeroBlocks(4, 512).
        if (i + 1 == c.data.size()) sum.AddZeroBlocks(zeros, len);
        continue;
      }
      // A run stopped by a data block holds whole blocks only; with none waiting, the count of 0
      // adds nothing.
      sum.AddZeroBlocks(zeros, b);
      zeros = 0;
      Digest d{};
      ASSERT_TRUE(sha.Init() && sha.Update(image.data() + at, static_cast<size_t>(len)) &&
                  sha.Final(&d));
      sum.Add(d);
    }
    std::string hex;
    ASSERT_TRUE(sum.Finish(&hex));
    EXPECT_EQ(hex, testing::DefinedChecksum(image, b));
  }
  EXPECT_EQ(EmptyChecksum(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(IsBlockSize, PowersOfTwoFrom64KiBTo64MiB) {
  // 32 KiB and 128 MiB are powers of two outside the range; 65537 and 3 MiB lie inside it but are
  // not powers of two.
  const std::pair<int64_t, bool> cases[] = {
      {64 * kKiB, true}, {4 << 20, true},     {64 << 20, true},   {32 * kKiB, false},
      {65537, false},    {3 << 20, false},    {128 << 20, false}, {3 * 64 * kKiB, false},
      {0, false},        {-64 * kKiB, false},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(IsBlockSize(bytes), want) << bytes;
}

}  // namespace
}  // namespace vexlin::imagesum
