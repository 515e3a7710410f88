// A WriteStream as an upload uses it: each piece goes to the server as soon as it is
// handed over, with no lock held between two pieces; a failed write, a close or an
// abort ends the stream, and nothing it handed over is left unawaited.
#include "internal/nbd/write_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/nbd/fake_libnbd.h"
#include "testing/nbd_session_fixture.h"
#include "testing/nbd_test_io.h"

namespace vexlin::nbd {
namespace {

using testing::Call;
using testing::CollectSink;
using testing::FakeLibnbd;
using ::testing::MatchesRegex;
using testing::ScriptedSource;
using testing::WaitFor;
using testing::WriteCall;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;

// `n` bytes of the test stream from `start`, kept alive by nothing but the piece: a write
// that used them after every owner let go would read freed memory.
HeldBytes Piece(uint64_t start, size_t n) {
  auto bytes = std::make_shared<const std::string>(ScriptedSource::BytesFrom(start, n));
  return {*bytes, bytes};
}

class WriteStreamTest : public testing::SessionFixture {
 protected:
  static std::string ReadBack(Session& s, int64_t offset, int64_t length) {
    CollectSink sink;
    base::Error err = s.ReadRangeTo(offset, length, sink);
    EXPECT_FALSE(err) << err.Text();
    return sink.bytes;
  }
};

TEST_F(WriteStreamTest, EachPieceGoesOutWhenHandedOver) {
  std::shared_ptr<Session> s = Open({"memory", "size=32M"});
  ASSERT_TRUE(s);
  RWMutex& lock = SessionTestPeer::lock(*s);
  const int64_t x = kMiB + 17;
  std::vector<size_t> sizes(12, kMiB);
  sizes.push_back(300000);
  std::vector<WriteCall> want;
  uint64_t at = 0;
  WriteStream stream(*s, x);
  // The server's answers are held back while the first pieces come: their writes are
  // all in flight at once, up to the stream's bound, and the next piece waits for room.
  Fake().HoldCompletions(true);
  for (size_t n : sizes) {
    if (want.size() == kWritesInFlight) Fake().HoldCompletions(false);
    ASSERT_FALSE(stream.Write(Piece(at, n)));
    want.push_back({x + at, n});
    at += n;
    EXPECT_TRUE(WaitFor([&] { return Fake().Pwrites().size() == want.size(); }))
        << "piece " << want.size() << " was not sent before the next was handed over";
    // Between two pieces a flush or close of the Session may run at once.
    ASSERT_TRUE(lock.try_lock_until(Clock::now())) << "the stream holds the lock between pieces";
    lock.unlock();
  }
  auto [written, err] = stream.Finish();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written, static_cast<int64_t>(at));
  EXPECT_EQ(Fake().Pwrites(), want) << "the same chunks as a body written at once";
  EXPECT_EQ(Fake().MaxInFlight(), static_cast<int64_t>(kWritesInFlight));
  EXPECT_EQ(Fake().InFlight(), 0);
  EXPECT_TRUE(ReadBack(*s, x, static_cast<int64_t>(at)) == ScriptedSource::BytesFrom(0, at));
  EXPECT_TRUE(s->Alive());
}

TEST_F(WriteStreamTest, PiecesOfAnyLengthGoOutAsTheyCome) {
  std::shared_ptr<Session> s = Open({"memory", "size=32M"});
  ASSERT_TRUE(s);
  // An upload's pieces: short ones at a body's start and end, odd ones at the end of an
  // odd body, and (from a caller that holds more) one longer than a write chunk, which
  // goes out in chunks.
  const std::vector<size_t> sizes = {1,        256 * 1024 - 1, 256 * 1024,     768 * 1024, kMiB,
                                     kMiB + 3, 5 * kMiB / 2,   256 * 1024 + 1, 1};
  const int64_t x = 3 * kMiB + 511;
  std::vector<WriteCall> want;
  uint64_t at = 0;
  WriteStream stream(*s, x);
  for (size_t n : sizes) {
    ASSERT_FALSE(stream.Write(Piece(at, n)));
    for (size_t done = 0; done < n; done += kMiB) {
      want.push_back({x + at + done, std::min(kMiB, n - done)});
    }
    at += n;
  }
  auto [written, err] = stream.Finish();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written, static_cast<int64_t>(at));
  EXPECT_EQ(Fake().Pwrites(), want);
  EXPECT_TRUE(ReadBack(*s, x, static_cast<int64_t>(at)) == ScriptedSource::BytesFrom(0, at));
}

TEST_F(WriteStreamTest, AFailureEndsTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::function<void(Session&)> before;
    int64_t written;
    std::string want;  // a pattern of the failure's text
  } cases[] = {
      {"the server fails a write",
       {"--filter=error", "memory", "size=16M", "error-pwrite=EIO", "error-pwrite-rate=1"},
       [](Session&) {},
       0,
       "nbd_pwrite failed offset=0 length=1048576 attempt=1: .* \\(errno=5 input/output error\\)"},
      {"a write is refused at submission",
       {"memory", "size=16M"},
       [](Session&) {
         FakeLibnbd::Get().FailNext(Call::kPwrite, {FakeLibnbd::kPass, FakeLibnbd::kPass, EIO});
       },
       2 * kMiB,
       "nbd_pwrite failed offset=2097152 length=1048576 attempt=1: injected failure "
       "\\(errno=5 input/output error\\)"},
      {"the session was closed",
       {"memory", "size=16M"},
       [](Session& s) { s.Close(); },
       0,
       "nbd session is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    std::shared_ptr<Session> s = Open(c.server);
    ASSERT_TRUE(s);
    c.before(*s);
    WriteStream stream(*s, 0);
    base::Error err;
    uint64_t at = 0;
    // A failure comes back at the latest once the window of writes in flight is full.
    for (size_t i = 0; !err && i <= kWritesInFlight + 2; i++, at += kMiB) {
      err = stream.Write(Piece(at, kMiB));
    }
    ASSERT_TRUE(err) << "no write failed";
    EXPECT_THAT(err.Text(), MatchesRegex(c.want));
    EXPECT_FALSE(s->Alive()) << "a failed write drops the connection";
    EXPECT_EQ(Fake().InFlight(), 0) << "every write handed over was awaited";
    const size_t sent = Fake().Pwrites().size();
    EXPECT_EQ(stream.Write(Piece(at, kMiB)).Text(), err.Text());
    EXPECT_EQ(Fake().Pwrites().size(), sent) << "nothing is sent after the failure";
    auto [written, finishErr] = stream.Finish();
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(finishErr.Text(), err.Text());
    s.reset();
    KillServers();
  }
}

TEST_F(WriteStreamTest, ACloseOrAbortBetweenPiecesEndsTheStream) {
  struct Case {
    const char* name;
    std::function<base::Error(Session&)> end;
  } cases[] = {
      {"Close", [](Session& s) { return s.Close(); }},
      {"Abort", [](Session& s) { return s.Abort(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    // The pieces' writes are still at the server when the connection goes.
    std::shared_ptr<Session> s =
        Open({"--filter=delay", "memory", "size=16M", "delay-write=200ms"});
    ASSERT_TRUE(s);
    WriteStream stream(*s, 0);
    ASSERT_FALSE(stream.Write(Piece(0, kMiB)));
    ASSERT_FALSE(stream.Write(Piece(kMiB, kMiB)));
    ASSERT_TRUE(WaitFor([&] { return Fake().InFlight() == 2; }));
    // Nothing of the stream holds the Session: the close runs at once and in order.
    base::Error endErr = c.end(*s);
    EXPECT_FALSE(endErr) << endErr.Text();
    EXPECT_FALSE(s->Alive());
    EXPECT_TRUE(stream.Write(Piece(2 * kMiB, kMiB)).Is(ErrSessionClosed()));
    EXPECT_EQ(Fake().Pwrites().size(), 2u);
    auto [written, err] = stream.Finish();
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(err.Is(ErrSessionClosed())) << err.Text();
    s.reset();
    KillServers();
  }
}

}  // namespace
}  // namespace vexlin::nbd
