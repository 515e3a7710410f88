// The checksum's engine on a real session: the pieces hashed on the pool come together
// in block order whatever the layout of blocks, pieces and zero runs, and a run given up
// leaves nothing running.
#include "internal/server/block_checksum.h"

#include <gtest/gtest.h>
#include <libnbd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>

#include "testing/bytes.h"
#include "testing/nbdkit.h"

namespace vexlin::server {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

std::string Expected(const std::string& bytes, int64_t block) {
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  EVP_DigestInit_ex(outer, EVP_sha256(), nullptr);
  for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(block)) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data() + at, std::min(bytes.size() - at, static_cast<size_t>(block)), d, &n,
               EVP_sha256(), nullptr);
    EVP_DigestUpdate(outer, d, n);
  }
  unsigned char sum[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(outer, sum, &n);
  EVP_MD_CTX_free(outer);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", sum[i]);
    hex += two;
  }
  return hex;
}

std::vector<nbd::DataBuffer> Allocate(const ChecksumBuffers& layout) {
  std::vector<nbd::DataBuffer> out;
  for (size_t i = 0; i < layout.count; ++i) {
    out.push_back(nbd::DataBuffer::Allocate(static_cast<size_t>(layout.bytes)));
  }
  return out;
}

// A memory disk with data over block and piece boundaries, in a long zero stretch and in
// the ragged tail; its bytes as a client of the test's own reads them.
struct Disk {
  static constexpr int64_t kSize = 150 * kMiB + 777;
  Disk() : nbd({"memory", "size=" + std::to_string(kSize)}) {
    nbd_handle* h = nbd_create();
    EXPECT_EQ(nbd_connect_uri(h, nbd.Uri().c_str()), 0) << nbd_get_error();
    bytes.assign(static_cast<size_t>(kSize), '\0');
    const std::pair<int64_t, int64_t> runs[] = {{64 * kKiB - 7, 70},
                                                {4 * kMiB - 3, 40 * kMiB},
                                                {63 * kMiB + 5, 3 * kMiB},
                                                {130 * kMiB, 70 * kKiB},
                                                {kSize - 20, 20}};
    uint32_t seed = 1;
    for (auto [at, n] : runs) {
      const std::string data = ::vexlin::testing::SeededBytes(static_cast<size_t>(n), seed++);
      EXPECT_EQ(nbd_pwrite(h, data.data(), data.size(), static_cast<uint64_t>(at), 0), 0);
      bytes.replace(static_cast<size_t>(at), data.size(), data);
    }
    nbd_close(h);
  }
  ::vexlin::testing::Nbdkit nbd;
  std::string bytes;
};

TEST(BlockChecksum, BlocksComeTogetherInOrder) {
  Disk disk;
  std::shared_ptr<nbd::Session> session;
  ASSERT_FALSE(nbd::Session::NewSession(disk.nbd.Uri(), &session));
  HashPool pool(4);
  for (int64_t block : {64 * kKiB, 1 * kMiB, 4 * kMiB, 16 * kMiB, 64 * kMiB}) {
    for (int64_t size : {Disk::kSize, 5 * kMiB + 1, int64_t{100}}) {
      SCOPED_TRACE("block " + std::to_string(block) + " size " + std::to_string(size));
      const ChecksumBuffers layout = ChecksumBuffersFor(block, size);
      ASSERT_GE(layout.count, layout.reading + 1);
      std::atomic<int> moved{0};
      BlockChecksum sum(
          *session, size, block, pool, [] { return false; }, [&] { ++moved; });
      ChecksumOutcome out = sum.Run(Allocate(layout), layout);
      ASSERT_EQ(out.kind, ChecksumOutcome::Kind::kDone) << out.err.Text();
      EXPECT_EQ(out.hex, Expected(disk.bytes.substr(0, static_cast<size_t>(size)), block));
      EXPECT_LE(out.bytesHashed, size);
      if (size == Disk::kSize && block < 64 * kMiB) {  // every 64 MiB block holds data
        EXPECT_GT(out.zeroBlocks, 0);
      }
    }
  }
}

TEST(BlockChecksum, GivingUpLeavesNothingRunning) {
  Disk disk;
  std::shared_ptr<nbd::Session> session;
  ASSERT_FALSE(nbd::Session::NewSession(disk.nbd.Uri(), &session));
  HashPool pool(2);
  for (int after : {0, 1, 3, 10}) {
    SCOPED_TRACE(after);
    const ChecksumBuffers layout = ChecksumBuffersFor(1 * kMiB, Disk::kSize);
    std::atomic<int> asked{0};
    BlockChecksum sum(
        *session, Disk::kSize, 1 * kMiB, pool, [&] { return asked++ >= after; }, [] {});
    ChecksumOutcome out = sum.Run(Allocate(layout), layout);
    EXPECT_EQ(out.kind, ChecksumOutcome::Kind::kClientGone);
    EXPECT_EQ(out.err.Text(), "checksum given up: the client went away");
    // The connection is the transfer's: a client that left does not drop it.
    EXPECT_TRUE(session->Alive());
  }
}

}  // namespace
}  // namespace vexlin::server
