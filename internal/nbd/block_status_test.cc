// The allocation as the transfer service reads it (AllocationReader over
// Session::BlockStatus), and reads whose buffers the taker keeps (ReadRangeHandOver).
#include "internal/nbd/block_status.h"

#include <gtest/gtest.h>
#include <libnbd.h>

#include <string>
#include <vector>

#include "internal/nbd/piece_taker.h"
#include "testing/nbd_session_fixture.h"
#include "testing/nbd_test_io.h"

namespace vexlin::nbd {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

class BlockStatusTest : public testing::SessionFixture {};

std::vector<AllocationRun> ReadAll(Session& s, int64_t size) {
  AllocationReader reader(s, size);
  std::vector<AllocationRun> runs;
  for (;;) {
    AllocationRun run;
    bool done = false;
    base::Error err = reader.Next(&run, &done);
    EXPECT_FALSE(err) << err.Text();
    if (err || done) return runs;
    runs.push_back(run);
  }
}

// Writes a byte at each of `offsets` through a connection of the test's own.
void WriteBytes(const std::string& uri, const std::vector<int64_t>& offsets) {
  nbd_handle* h = nbd_create();
  ASSERT_EQ(nbd_connect_uri(h, uri.c_str()), 0) << nbd_get_error();
  for (int64_t at : offsets) {
    ASSERT_EQ(nbd_pwrite(h, "x", 1, static_cast<uint64_t>(at), 0), 0) << nbd_get_error();
  }
  nbd_close(h);
}

TEST_F(BlockStatusTest, RunsCoverTheSizeInOrderMerged) {
  constexpr int64_t kSize = 192 * kMiB + 100;
  // A byte every 64 KiB over the first 160 MiB (the memory plugin keeps 32 KiB pages):
  // more runs than one answer is taken with. And one in the ragged tail.
  std::vector<int64_t> offsets;
  for (int64_t at = 0; at < 160 * kMiB; at += 64 * kKiB) offsets.push_back(at);
  offsets.push_back(kSize - 1);
  std::shared_ptr<Session> s = Open({"memory", "size=" + std::to_string(kSize)});
  ASSERT_TRUE(s);
  WriteBytes(servers_.back()->Uri(), offsets);
  std::shared_ptr<Session> noExtents = Open({"--filter=noextents", "memory", "size=1M"});
  ASSERT_TRUE(noExtents);

  struct Case {
    const char* name;
    Session* session;
    int64_t size;  // as registered: may be less than the export's
  } cases[] = {{"fragmented", s.get(), kSize},
               {"registered shorter", s.get(), 10 * kMiB + 3},
               {"no block status", noExtents.get(), 1 * kMiB},
               {"nothing", s.get(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AllocationRun> runs = ReadAll(*c.session, c.size);
    int64_t at = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start, at);
      EXPECT_GT(runs[i].length, 0);
      if (i > 0) {
        EXPECT_NE(runs[i].zero, runs[i - 1].zero) << "not merged at " << at;
      }
      at = runs[i].End();
    }
    EXPECT_EQ(at, c.size);
    EXPECT_TRUE(c.session->Alive());
  }
  const std::vector<AllocationRun> fragmented = ReadAll(*s, kSize);
  EXPECT_GT(fragmented.size(), kBlockStatusRunsAtOnce);
  EXPECT_FALSE(fragmented.back().zero);  // the tail's byte
  EXPECT_FALSE(fragmented.front().zero);
  const std::vector<AllocationRun> whole = ReadAll(*noExtents, 1 * kMiB);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0].zero);
}

TEST_F(BlockStatusTest, AFailureDropsTheConnection) {
  std::shared_ptr<Session> s =
      Open({"--filter=error", "memory", "size=1M", "error-extents=EIO", "error-extents-rate=1"});
  ASSERT_TRUE(s);
  std::vector<AllocationRun> runs;
  base::Error err = s->BlockStatus(0, 1 * kMiB, &runs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nbd_block_status failed offset=0 length=1048576:"), std::string::npos)
      << err.Text();
  EXPECT_FALSE(s->Alive());
  EXPECT_TRUE(s->BlockStatus(0, 1 * kMiB, &runs).Is(ErrSessionClosed()));
}

// Keeps every buffer it is given and gives a fresh one back: the bytes it holds at the
// end are all the range, none of them copied.
class KeepingTaker : public PieceTaker {
 public:
  base::Error Take(int64_t offset, int64_t n, DataBuffer* buf) override {
    if (fail) return fail;
    offsets.push_back(offset);
    bytes.append(buf->Data(), static_cast<size_t>(n));
    kept.push_back(std::move(*buf));
    if (!shrink) *buf = DataBuffer::Allocate(static_cast<size_t>(pieceBytes));
    return {};
  }
  int64_t pieceBytes = 0;
  bool shrink = false;  // give nothing back
  base::Error fail;
  std::vector<int64_t> offsets;
  std::string bytes;
  std::vector<DataBuffer> kept;
};

TEST_F(BlockStatusTest, ReadRangeHandOverGivesEachPieceAway) {
  constexpr int64_t kPiece = 1 * kMiB;
  std::shared_ptr<Session> s = Open({"pattern", "size=16M"});
  ASSERT_TRUE(s);
  auto buffers = [] {
    std::vector<DataBuffer> b;
    for (int i = 0; i < 3; ++i) b.push_back(DataBuffer::Allocate(kPiece));
    return b;
  };
  {
    KeepingTaker take;
    take.pieceBytes = kPiece;
    std::vector<DataBuffer> pieces = buffers();
    base::Error err = s->ReadRangeHandOver(100, 5 * kMiB, kPiece, pieces, take);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(take.bytes, ::vexlin::testing::PatternBytes(100, 5 * kMiB));
    EXPECT_EQ(take.offsets, (std::vector<int64_t>{100, 100 + kMiB, 100 + 2 * kMiB, 100 + 3 * kMiB,
                                                  100 + 4 * kMiB}));
  }
  // The taker's own failure, and a taker that leaves no room for the next piece, end the
  // read with the connection up.
  {
    KeepingTaker take;
    take.fail = base::Error::New("client went away");
    std::vector<DataBuffer> pieces = buffers();
    EXPECT_EQ(s->ReadRangeHandOver(0, 4 * kMiB, kPiece, pieces, take).Text(), "client went away");
    EXPECT_TRUE(s->Alive());
  }
  {
    KeepingTaker take;
    take.shrink = true;
    std::vector<DataBuffer> pieces = buffers();
    base::Error err = s->ReadRangeHandOver(0, 4 * kMiB, kPiece, pieces, take);
    EXPECT_EQ(err.Text(), "cannot allocate read buffer: offset=0 length=1048576");
    EXPECT_TRUE(s->Alive());
  }
  // Buffers smaller than a piece are refused before anything is read.
  {
    KeepingTaker take;
    std::vector<DataBuffer> pieces = buffers();
    EXPECT_TRUE(s->ReadRangeHandOver(0, 4 * kMiB, 2 * kPiece, pieces, take));
    EXPECT_TRUE(take.offsets.empty());
    EXPECT_TRUE(s->Alive());
  }
}

TEST_F(BlockStatusTest, ReadRangeHandOverFailedReadDropsTheConnection) {
  std::shared_ptr<Session> s = Open({"-t", "1", "--filter=error", "pattern", "size=16M",
                                     "error-pread=EIO", "error-pread-rate=1"});
  ASSERT_TRUE(s);
  KeepingTaker take;
  take.pieceBytes = kMiB;
  std::vector<DataBuffer> pieces;
  for (int i = 0; i < 2; ++i) pieces.push_back(DataBuffer::Allocate(kMiB));
  base::Error err = s->ReadRangeHandOver(0, 4 * kMiB, kMiB, pieces, take);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Input/output error"), std::string::npos) << err.Text();
  EXPECT_TRUE(take.offsets.empty());
  EXPECT_FALSE(s->Alive());
}

// The two contexts of one answer, cut where either changes and merged where neither
// does; what only the longer list describes waits for the next answer.
TEST(MergeStatus, CutsAtEveryChangeOfEitherContext) {
  using A = AllocationRun;
  using D = DirtyRun;
  struct Case {
    const char* name;
    std::vector<A> allocation, dirty;  // in `dirty`, zero means dirty
    std::vector<D> want;
  };
  const Case cases[] = {
      {"one run each", {{0, 100, false}}, {{0, 100, true}}, {{0, 100, true, false}}},
      {"cuts of both",
       {{0, 30, false}, {30, 70, true}},
       {{0, 10, false}, {10, 50, true}, {60, 40, false}},
       {{0, 10, false, false}, {10, 20, true, false}, {30, 30, true, true}, {60, 40, false, true}}},
      {"same kind across cuts merged",
       {{0, 10, true}, {10, 10, true}},
       {{0, 5, false}, {5, 15, false}},
       {{0, 20, false, true}}},
      {"shorter list ends it",
       {{0, 50, false}},
       {{0, 20, true}, {20, 80, false}},
       {{0, 20, true, false}, {20, 30, false, false}}},
      {"from an offset",
       {{1000, 8, true}},
       {{1000, 4, true}, {1004, 4, false}},
       {{1000, 4, true, true}, {1004, 4, false, true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeStatus(c.allocation, c.dirty), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vexlin::nbd
