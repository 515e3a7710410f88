/*
 * Runs ComputeChecksum over images held in memory and compares the result with
 * testing::DefinedChecksum over the same bytes. MakeImage builds the bytes together with the
 * allocation that describes them, and the read callbacks serve those bytes while counting what is
 * asked for. The tests use both ways of reading, on the calling thread and on the hashing threads,
 * and also cover an allocation that ends early and a read that fails.
 */
#include "cmd/vexlin-transfer/block_checksum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/imagesum/imagesum.h"
#include "testing/bytes.h"

namespace vexlin::transfer {
namespace {

constexpr int64_t kKiB = 1024;

// An image of `size` bytes, zero except for the `data` extents, filled with bytes that
// differ from block to block; `extents` its allocation over [0, size).
struct Image {
  std::string bytes;
  std::vector<Piece> extents;
};

// `data` must be in order, without overlaps and within `size`; the gaps become zero extents. Size
// 200 with data {100, 10} gives zeros 0 to 100, data 100 to 110, zeros 110 to 200. Size 0 gives no
// extents.
Image MakeImage(int64_t size, const std::vector<Piece>& data) {
  Image image{std::string(static_cast<size_t>(size), '\0'), {}};
  int64_t at = 0;
  for (const Piece& d : data) {
    if (d.offset > at) image.extents.push_back(Piece{at, d.offset - at, true});
    image.extents.push_back(Piece{d.offset, d.length, false});
    for (int64_t i = 0; i < d.length; ++i) {
      // Values run from 1 to 251, so no data byte looks like a hole. The pattern repeats every 251
      // bytes, and 65536 % 251 is 25, so neighbouring blocks differ and swapped digests would
      // show.
      image.bytes[static_cast<size_t>(d.offset + i)] =
          static_cast<char>((d.offset + i) * 7 % 251 + 1);
    }
    at = d.End();
  }
  if (at < size) image.extents.push_back(Piece{at, size - at, true});
  return image;
}

TEST(BlockChecksum, AgreesWithTheDefinitionAndReadsOnlyData) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t block;
    std::vector<Piece> data;
  };
  const int64_t b = 64 * kKiB;
  // In "sparse", {b - 5, b + 10} ends at 2b + 5 and so touches blocks 0, 1 and 2. With 4 MiB
  // blocks, offset 5000 KiB falls in block 1, which leaves the short last block all zeros.
  const Case cases[] = {
      {"empty", 0, b, {}},
      {"all zeros, ragged tail", 5 * b + 3, b, {}},
      {"all data, ragged tail", 5 * b + 3, b, {{0, 5 * b + 3, false}}},
      {"one byte", 1, b, {{0, 1, false}}},
      // Data runs across block boundaries at odd offsets, whole zero blocks between,
      // and the image's last bytes.
      {"sparse",
       20 * b + 1000,
       b,
       {{100, 10, false}, {b - 5, b + 10, false}, {9 * b, b, false}, {20 * b + 999, 1, false}}},
      {"sparse, 4 MiB blocks",
       9 * 1024 * kKiB + 17,
       4096 * kKiB,
       {{0, 4096, false}, {5000 * kKiB, 7, false}}},
  };
  struct Work {
    int threads;
    bool concurrentReads;
  };
  for (const Case& c : cases) {
    for (const Work w : {Work{1, false}, Work{3, false}, Work{1, true}, Work{3, true}}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(w.threads) +
                   (w.concurrentReads ? ", reading" : ""));
      const Image image = MakeImage(c.size, c.data);
      int64_t dataBytes = 0;
      for (const Piece& d : c.data) dataBytes += d.length;
      // Atomic because the hashing threads call `source` at the same time when concurrentReads is
      // set.
      std::atomic<int64_t> read = 0;
      const ReadSource source = [&](int64_t offset, int64_t length, char* into) {
        for (const Piece& e : image.extents) {
          // Two half-open ranges overlap when each starts before the other ends. ADD_FAILURE is
          // used since a fatal assertion cannot return from a lambda that yields a value.
          if (e.zero && offset < e.End() && e.offset < offset + length) {
            ADD_FAILURE() << "read " << offset << "+" << length << " touches a hole";
          }
        }
        image.bytes.copy(into, static_cast<size_t>(length), static_cast<size_t>(offset));
        read += length;
        return base::Error();
      };
      ProgressMeter meter(stderr, ProgressMeter::Mode::kQuiet, 10, c.size);
      std::string hex;
      ASSERT_FALSE(ComputeChecksum(image.extents, c.size, c.block, source,
                                   ChecksumWork{w.threads, w.concurrentReads, &meter}, &hex));
      EXPECT_EQ(hex, testing::DefinedChecksum(image.bytes, c.block));
      // Equality catches a data byte read twice as well as one skipped.
      EXPECT_EQ(read, dataBytes);
      EXPECT_EQ(meter.Counts().data, dataBytes);
      // Holes must be counted too: the data alone reaches c.size only in images without any.
      EXPECT_EQ(meter.Counts().Done(), c.size);
    }
  }
  // Nothing at all: the SHA-256 of nothing.
  std::string hex;
  // The null source is fine here: with size 0 there is no block, so nothing calls it.
  ASSERT_FALSE(ComputeChecksum({}, 0, imagesum::kBlockBytesDefault, nullptr, ChecksumWork{}, &hex));
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BlockChecksum, BytesNoExtentCoversAreRead) {
  // An allocation that ends early leaves the rest data: read, never assumed zero.
  const int64_t b = 64 * kKiB;
  std::string bytes(static_cast<size_t>(3 * b), 'x');
  // Covers block 0 only; blocks 1 and 2 hold 'x', so taking them for zeros would change the
  // checksum.
  const std::vector<Piece> extents = {{0, b, false}};
  const ReadSource source = [&](int64_t offset, int64_t length, char* into) {
    bytes.copy(into, static_cast<size_t>(length), static_cast<size_t>(offset));
    return base::Error();
  };
  std::string hex;
  ASSERT_FALSE(ComputeChecksum(extents, 3 * b, b, source, ChecksumWork{2, false, nullptr}, &hex));
  EXPECT_EQ(hex, testing::DefinedChecksum(bytes, b));
}

TEST(BlockChecksum, FailuresEndIt) {
  const int64_t b = 64 * kKiB;
  const std::vector<Piece> extents = {{0, 40 * b, false}};
  std::atomic<int> reads = 0;
  // Leaves the buffer unfilled on success, as no digest from these runs is compared.
  const ReadSource failing = [&](int64_t offset, int64_t, char*) {
    ++reads;
    if (offset == 7 * b) return base::Error::New("cannot read disk.raw at offset 458752");
    return base::Error();
  };
  std::string hex;
  base::Error err =
      ComputeChecksum(extents, 40 * b, b, failing, ChecksumWork{3, false, nullptr}, &hex);
  EXPECT_EQ(err.Text(), "cannot read disk.raw at offset 458752");
  // Each 64 KiB block is a single read, so offsets 0 to 7b make eight.
  EXPECT_EQ(reads, 8);  // read in order: none after the failure
  EXPECT_TRUE(hex.empty());
  // Read by the hashing threads: the failure still ends it, whatever was read beside it.
  err = ComputeChecksum(extents, 40 * b, b, failing, ChecksumWork{3, true, nullptr}, &hex);
  // The threads read pieces of up to 128 KiB, so a 64 KiB block is still one read and offset 7b is
  // still met.
  EXPECT_EQ(err.Text(), "cannot read disk.raw at offset 458752");
  EXPECT_TRUE(hex.empty());
  // The block size is checked before any thread starts or any byte is read.
  err = ComputeChecksum(extents, 40 * b, 3 * b, failing, ChecksumWork{}, &hex);
  EXPECT_EQ(err.Text(), "invalid checksum block size 196608");
}

}  // namespace
}  // namespace vexlin::transfer
