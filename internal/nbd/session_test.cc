// The Session as the transfer service uses it: which failures drop the connection,
// what a closed Session answers, and how Flush orders itself among running reads.
#include "internal/nbd/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/nbd/fake_libnbd.h"
#include "testing/nbd_session_fixture.h"
#include "testing/nbd_test_io.h"
#include "testing/nbdkit_fixture.h"

namespace vexlin::nbd {
namespace {

using testing::Call;
using testing::CollectSink;
using testing::FailingSink;
using testing::FakeLibnbd;
using ::testing::MatchesRegex;
using testing::Nbdkit;
using testing::ScriptedSource;
using testing::WaitFor;
using testing::WriteCall;
using Step = ScriptedSource::Step;

// Typed int64_t so that offsets such as i * kMiB or 40 * kMiB are computed in 64 bits.
constexpr int64_t kMiB = 1 << 20;

class SessionTest : public testing::SessionFixture {};

// Each case opens its own server and Session, runs one operation, then compares the error text and
// whether the Session is still alive. MatchesRegex must match the whole text, hence the trailing
// ".*" where libnbd's own wording follows.
TEST_F(SessionTest, WhatDropsTheConnection) {
  base::Error sinkErr = base::Error::New("client went away");
  base::Error srcErr = base::Error::New("body read failed");
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::function<base::Error(Session&)> op;
    std::string want;  // empty: success
    bool alive;
  } cases[] = {
      {"a read succeeds",
       {"memory", "size=16M"},
       [](Session& s) {
         CollectSink sink;
         return s.ReadRangeTo(0, 4096, sink);
       },
       "",
       true},
      {"a read of nothing",
       {"memory", "size=16M"},
       [](Session& s) {
         CollectSink sink;
         base::Error err = s.ReadRangeTo(0, 0, sink);
         // An empty range succeeds without calling the sink, not even with zero bytes.
         EXPECT_EQ(sink.writes, 0);
         return err;
       },
       "",
       true},
      {"a negative length",
       {"memory", "size=16M"},
       [](Session& s) {
         CollectSink sink;
         // A bad length is treated like a failed read, not like a client's failure: the Session is
         // no longer alive afterwards.
         return s.ReadRangeTo(0, -1, sink);
       },
       "invalid read length: -1",
       false},
      {"the sink fails: the client's failure keeps the connection",
       {"memory", "size=16M"},
       [&](Session& s) {
         FailingSink sink(sinkErr);
         return s.ReadRangeTo(0, 4096, sink);
       },
       "client went away",
       true},
      {"the source fails",
       {"memory", "size=16M"},
       [&](Session& s) {
         // The step delivers its 10 bytes together with the error, so those bytes are still
         // written and counted while the source's error is what comes back.
         ScriptedSource src({Step(10, false, srcErr)});
         auto [written, err] = s.WriteFrom(0, src);
         EXPECT_EQ(written, 10);
         return err;
       },
       "body read failed",
       false},
      {"a write fails",
       {"--filter=error", "memory", "size=16M", "error-pwrite=EIO", "error-pwrite-rate=1"},
       [](Session& s) {
         // With an error rate of 1 the filter fails every pwrite, so the first and only write, 10
         // bytes at offset 0, is the one named in the error.
         ScriptedSource src({Step(10, true)});
         return s.WriteFrom(0, src).second;
       },
       "nbd_pwrite failed offset=0 length=10 attempt=1: .*",
       false},
      {"a flush fails", testing::FlushRefusingServer(), [](Session& s) { return s.Flush(); },
       "nbd_flush failed: .*", false},
      {"nbd_zero is refused; the fallback succeeds",
       {"--filter=nozero", "memory", "size=16M", "zeromode=none"},
       [](Session& s) {
         base::Error err = s.ZeroRange(kMiB, 2 * kMiB + kMiB / 2);
         // The fallback writes zeros in pieces of 1 MiB at most: 2.5 MiB makes two full pieces and
         // one of 512 KiB.
         EXPECT_EQ(FakeLibnbd::Get().Pwrites().size(), 3u);
         return err;
       },
       "",
       true},
      {"nbd_zero is refused and the fallback's write fails",
       {"--filter=nozero", "--filter=error", "memory", "size=16M", "zeromode=none",
        "error-pwrite=EIO", "error-pwrite-rate=1"},
       [](Session& s) { return s.ZeroRange(0, 4096); },
       "nbd_pwrite zero fallback failed offset=0 length=4096 attempt=1: .*",
       false},
      {"the flush after nbd_zero fails", testing::FlushRefusingServer(),
       [](Session& s) { return s.ZeroRange(0, 4096); }, "nbd_flush failed: .*", false},
      {"the shutdown fails: closed all the same",
       {"memory", "size=16M"},
       [](Session& s) {
         // Errno 0 with no message makes the shutdown fail without any detail, which is why the
         // expected text falls back to "unknown libnbd error".
         FakeLibnbd::Get().FailNext(Call::kShutdown, {0}, nullptr);
         return s.Close();
       },
       "nbd_shutdown failed: unknown libnbd error \\(errno=0 errno 0\\)",
       false},
      {"Abort", {"memory", "size=16M"}, [](Session& s) { return s.Abort(); }, "", false},
      {"Close", {"memory", "size=16M"}, [](Session& s) { return s.Close(); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the counts afresh, so that a case checking Pwrites() sees its own writes and not
    // those of the case before.
    Fake().Reset();
    std::shared_ptr<Session> s = Open(c.server);
    ASSERT_TRUE(Alive(s));
    base::Error err = c.op(*s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), MatchesRegex(c.want));
    }
    EXPECT_EQ(s->Alive(), c.alive);
    // The case is picked out by the start of its name, so a new name for it must keep these words
    // or the identity check no longer runs. Matching text alone would not tell a wrapped or copied
    // error from the sink's own.
    if (std::string(c.name).starts_with("the sink fails")) {
      EXPECT_TRUE(err.SameAs(sinkErr)) << "the sink's error is passed on unchanged";
    }
    // The Session goes first, while its server is still there; only then are the servers dropped.
    s.reset();
    servers_.clear();
  }
  EXPECT_FALSE(Alive(nullptr));
}

TEST_F(SessionTest, ZeroRangeZeroesAndFlushes) {
  // With "none" the server refuses nbd_zero and the fallback writes the zeros; with "plugin"
  // nbd_zero itself does the work. The result must look the same either way.
  for (const char* zeromode : {"none", "plugin"}) {
    SCOPED_TRACE(zeromode);
    Fake().Reset();
    std::shared_ptr<Session> s =
        Open({"--filter=nozero", "memory", "size=16M", std::string("zeromode=") + zeromode});
    // Fills the first 4 MiB with the checkable pattern, so that both the zeroed middle and its
    // untouched neighbours can be told apart afterwards.
    ScriptedSource src({Step(4 * kMiB, true)});
    ASSERT_FALSE(s->WriteFrom(0, src).second);
    // Forgets the pattern's own writes; the counts below are those of ZeroRange alone.
    Fake().Reset();
    ASSERT_FALSE(s->ZeroRange(kMiB, 2 * kMiB));
    // A refused nbd_zero counts as a call too, so the figure is 1 in both modes.
    EXPECT_EQ(Fake().Calls(Call::kZero), 1);
    EXPECT_EQ(Fake().Calls(Call::kFlush), 1) << "one flush, the fallback's or the zero's";
    // The fallback needs two writes of 1 MiB for the 2 MiB range; a range zeroed by the server
    // needs none.
    EXPECT_EQ(Fake().Pwrites().size(), std::string(zeromode) == "none" ? 2u : 0u);
    CollectSink sink;
    ASSERT_FALSE(s->ReadRangeTo(0, 4 * kMiB, sink));
    // The zeroed range is [1 MiB, 3 MiB), so the first and the fourth MiB must still hold the
    // pattern, which catches a range that starts early or runs over.
    EXPECT_TRUE(sink.bytes.substr(0, kMiB) == ScriptedSource::BytesFrom(0, kMiB));
    EXPECT_EQ(sink.bytes.substr(kMiB, 2 * kMiB), std::string(2 * kMiB, '\0'));
    EXPECT_TRUE(sink.bytes.substr(3 * kMiB) == ScriptedSource::BytesFrom(3 * kMiB, kMiB));
    EXPECT_TRUE(s->Alive());
  }
}

// A range past the protocol's 32-bit counts is zeroed in pieces the server accepts; only
// a piece the server refuses to zero is written with zeros, and one flush ends it all.
TEST_F(SessionTest, ZeroRangeSplitsLongRanges) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  std::shared_ptr<Session> s = Open({"memory", "size=8G"});
  Fake().ForgetCalls();
  // The range is 4 GiB + 2 MiB long, just over what 32 bits can count: four pieces of 1 GiB and a
  // last one of 2 MiB. The start of 512 carries through to every piece's offset.
  ASSERT_FALSE(s->ZeroRange(512, 4 * kGiB + 2 * kMiB));
  const std::vector<WriteCall> want = {{512, kGiB},
                                       {512 + kGiB, kGiB},
                                       {512 + 2 * kGiB, kGiB},
                                       {512 + 3 * kGiB, kGiB},
                                       {512 + 4 * kGiB, 2 * kMiB}};
  EXPECT_EQ(Fake().Zeros(), want);
  EXPECT_TRUE(Fake().Pwrites().empty());
  EXPECT_EQ(Fake().Calls(Call::kFlush), 1);

  // The last piece is refused: its 2 MiB, and nothing else, is written with zeros.
  ScriptedSource src({Step(kMiB, true)});
  // Puts non-zero bytes inside the last piece. A fresh memory disk reads as zeros, so without them
  // the read at the end would pass even if the fallback wrote nothing.
  ASSERT_FALSE(s->WriteFrom(4 * kGiB + kMiB, src).second);
  Fake().ForgetCalls();
  // Each kPass lets one nbd_zero through to the server: four pieces succeed and the fifth is
  // refused.
  Fake().FailNext(Call::kZero, {FakeLibnbd::kPass, FakeLibnbd::kPass, FakeLibnbd::kPass,
                                FakeLibnbd::kPass, EOPNOTSUPP});
  ASSERT_FALSE(s->ZeroRange(512, 4 * kGiB + 2 * kMiB));
  EXPECT_EQ(Fake().Zeros(), want);
  EXPECT_EQ(Fake().Pwrites(),
            (std::vector<WriteCall>{{512 + 4 * kGiB, kMiB}, {512 + 4 * kGiB + kMiB, kMiB}}));
  EXPECT_EQ(Fake().Calls(Call::kFlush), 1) << "the fallback's flush ends the range";
  CollectSink sink;
  ASSERT_FALSE(s->ReadRangeTo(4 * kGiB + kMiB, kMiB, sink));
  EXPECT_EQ(sink.bytes, std::string(kMiB, '\0'));
  EXPECT_TRUE(s->Alive());
}

// A long range streams: pieces of readPieceBytes, never more than readPiecesInFlight
// of them in flight, each handed on in order as soon as it and those before it are in.
TEST_F(SessionTest, ReadRangeToStreamsInPieces) {
  std::shared_ptr<Session> s = Open({"memory", "size=64M"});
  ScriptedSource src({Step(40 * kMiB, true)});
  ASSERT_FALSE(s->WriteFrom(0, src).second);
  Fake().ForgetCalls();
  CollectSink sink;
  // Pieces are 2 MiB, so 40 MiB less 3 bytes makes 19 full pieces and one that is 3 bytes short:
  // 20 reads and 20 writes to the sink. The odd start shows that offsets need no alignment.
  ASSERT_FALSE(s->ReadRangeTo(3, 40 * kMiB - 3, sink));
  EXPECT_TRUE(sink.bytes == ScriptedSource::BytesFrom(3, 40 * kMiB - 3));
  EXPECT_EQ(sink.writes, 20);
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 20);
  // Only an upper bound, as the peak depends on how fast the completions arrive.
  EXPECT_LE(Fake().MaxInFlight(), static_cast<int64_t>(kReadPiecesInFlight));
}

// The caller drives its own reads while it waits for them; while it hands a piece to a
// slow client, the pieces read ahead behind it still come in (the connection is driven
// without it), so the next one is ready when the client has taken this one.
TEST_F(SessionTest, PiecesReadAheadArriveWhileTheClientTakesOne) {
  std::shared_ptr<Session> s = Open({"memory", "size=64M"});
  ScriptedSource src({Step(16 * kMiB, true)});
  ASSERT_FALSE(s->WriteFrom(0, src).second);
  struct WaitingSink : ByteSink {
    std::string bytes;
    int caughtUp = 0;  // writes that found every read retired before they returned
    base::Error Write(const char* p, size_t n) override {
      if (WaitFor([] { return FakeLibnbd::Get().InFlight() == 0; }, std::chrono::seconds(5))) {
        caughtUp++;
      }
      bytes.append(p, n);
      return {};
    }
  } sink;
  Fake().ForgetCalls();
  ASSERT_FALSE(s->ReadRangeTo(0, 16 * kMiB, sink));
  EXPECT_TRUE(sink.bytes == ScriptedSource::BytesFrom(0, 16 * kMiB));
  EXPECT_EQ(sink.caughtUp, 8);
  EXPECT_EQ(Fake().MaxInFlight(), static_cast<int64_t>(kReadPiecesInFlight));
}

// With one buffer (as each of many concurrent downloads has) the pieces are read and
// handed on in turn, one in flight at a time.
TEST_F(SessionTest, ReadRangeToWithOneBufferReadsInTurn) {
  std::shared_ptr<Session> s = Open({"memory", "size=16M"});
  ScriptedSource src({Step(8 * kMiB, true)});
  ASSERT_FALSE(s->WriteFrom(0, src).second);
  // The caller's buffers set how many pieces can be in flight; a single one must be handed on
  // before it can be filled again.
  std::vector<DataBuffer> one;
  one.push_back(DataBuffer::Allocate(kReadPieceBytes));
  CollectSink sink;
  ASSERT_FALSE(s->ReadRangeTo(5, 8 * kMiB - 5, one, sink));
  EXPECT_TRUE(sink.bytes == ScriptedSource::BytesFrom(5, 8 * kMiB - 5));
  EXPECT_EQ(sink.writes, 4);
  EXPECT_EQ(Fake().MaxInFlight(), 1);
}

// A piece that cannot be read ends the range there: the pieces before it have gone to
// the client, and the connection is dropped. A client that stops taking pieces ends
// only its own read; the reads it left in flight do not disturb the next one.
TEST_F(SessionTest, ReadRangeToStopsAtAFailedPiece) {
  std::shared_ptr<Session> s = Open({"memory", "size=64M"});
  // Two pieces pass and the third fails, so the sink ends up with exactly 2 * 2 MiB = 4 MiB,
  // however many later pieces were already asked for.
  Fake().FailNext(Call::kAioPread, {FakeLibnbd::kPass, FakeLibnbd::kPass, EIO});
  CollectSink sink;
  EXPECT_THAT(s->ReadRangeTo(0, 16 * kMiB, sink).Text(), MatchesRegex("nbd_aio_pread failed.*"));
  EXPECT_EQ(sink.bytes.size(), static_cast<size_t>(4 * kMiB));
  EXPECT_FALSE(s->Alive());

  // A second Session is needed, as the failed piece has ended the first.
  std::shared_ptr<Session> t = Open({"memory", "size=64M"});
  base::Error gone = base::Error::New("client went away");
  FailingSink failing(gone);
  EXPECT_TRUE(t->ReadRangeTo(0, 16 * kMiB, failing).Is(gone));
  EXPECT_TRUE(t->Alive());
  CollectSink next;
  EXPECT_FALSE(t->ReadRangeTo(kMiB, 8 * kMiB, next));
  // Nothing was written to this server, so its memory reads as zeros.
  EXPECT_EQ(next.bytes, std::string(8 * kMiB, '\0'));
}

TEST_F(SessionTest, ClosedSessionAnswersClosed) {
  std::shared_ptr<Session> s = Open({"memory", "size=16M"});
  ASSERT_FALSE(s->Close());
  CollectSink sink;
  EXPECT_TRUE(s->ReadRangeTo(0, 4096, sink).Is(ErrSessionClosed()));
  ScriptedSource src({Step(10, true)});
  auto [written, err] = s->WriteFrom(0, src);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(err.Is(ErrSessionClosed()));
  // The closed Session is noticed before the source is touched, so none of the caller's body is
  // consumed.
  EXPECT_EQ(src.reads, 0);
  EXPECT_TRUE(s->Flush().Is(ErrSessionClosed()));
  EXPECT_TRUE(s->ZeroRange(0, 1).Is(ErrSessionClosed()));
  // Closing or aborting again is a success, not ErrSessionClosed, and the counts below show that
  // neither reaches libnbd a second time.
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Abort());
  EXPECT_EQ(Fake().Calls(Call::kShutdown), 1);
  EXPECT_EQ(Fake().Calls(Call::kClose), 1);
}

// Lets the sink's writes go once opened; counts the writes that wait.
class Gate {
 public:
  // Sets the flag under the mutex, so a waiter cannot miss the wake-up between testing open_ and
  // going to sleep. The gate stays open: later waits return at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut after 30 seconds, so a stuck test fails instead of
  // hanging.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds its reader inside Write until the gate opens. The gate and the counter are shared by
// reference and must outlive the reading threads.
class GatedSink : public ByteSink {
 public:
  GatedSink(Gate& gate, std::atomic<int>& inside) : gate_(gate), inside_(inside) {}
  base::Error Write(const char*, size_t) override {
    // Counted before waiting, so the test can tell when every reader has arrived.
    inside_++;
    if (!gate_.Wait()) return base::Error::New("gate never opened");
    return {};
  }

 private:
  Gate& gate_;
  std::atomic<int>& inside_;
};

TEST_F(SessionTest, FlushWaitsForRunningReadsAndHoldsBackLaterOnes) {
  std::shared_ptr<Session> s = Open({"memory", "size=16M"});
  // The server "works" on every read until the completions are let through.
  Fake().HoldCompletions(true);
  std::vector<std::thread> threads;
  // Sized up front: each thread stores into its own element, so no lock is needed and nothing is
  // reallocated under them.
  std::vector<base::Error> errs(10);
  for (int i = 0; i < 10; i++) {
    threads.emplace_back([&, i] {
      CollectSink sink;
      errs[i] = s->ReadRangeTo(i * kMiB, kMiB, sink);
    });
  }
  // Each 1 MiB read fits in one piece, so ten in flight means that all ten readers are waiting on
  // the server with the lock held.
  ASSERT_TRUE(WaitFor([&] { return Fake().InFlight() == 10; }));

  base::Error flushErr;
  std::thread flusher([&] { flushErr = s->Flush(); });
  // The lock's own queue shows when the flush is really waiting, which spares the test a guess
  // with a sleep.
  RWMutex& lock = SessionTestPeer::lock(*s);
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingWriters() == 1; }));

  // A read asked for after the flush: it must not run before the flush.
  int64_t flushesSeenByLateRead = -1;
  std::thread late([&] {
    struct : ByteSink {
      base::Error Write(const char*, size_t) override {
        *seen = FakeLibnbd::Get().Calls(Call::kFlush);
        return {};
      }
      int64_t* seen;
    } sink;
    sink.seen = &flushesSeenByLateRead;
    EXPECT_FALSE(s->ReadRangeTo(0, 4096, sink));
  });
  // Only readers hold the lock here, yet the late read has to queue: a waiting writer holds back
  // new readers, or a steady flow of reads could starve the flush.
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingReaders() == 1; }));
  EXPECT_EQ(Fake().Calls(Call::kFlush), 0) << "the flush ran while reads held the lock";

  // Lets the ten reads finish; their locks go, the flush runs, and the late read follows it.
  Fake().HoldCompletions(false);
  for (auto& t : threads) t.join();
  flusher.join();
  late.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(flushErr) << flushErr.Text();
  EXPECT_EQ(flushesSeenByLateRead, 1) << "the later read ran before the flush";
  EXPECT_TRUE(s->Alive());
}

TEST_F(SessionTest, AClientTakingTheBytesSlowlyHoldsNoLock) {
  std::shared_ptr<Session> s = Open({"memory", "size=16M"});
  Gate gate;
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      GatedSink sink(gate, inside);
      // 1 MiB is a single piece, so each reader has all its bytes before it enters the sink and
      // needs nothing more from the connection.
      EXPECT_FALSE(s->ReadRangeTo(i * kMiB, kMiB, sink));
    });
  }
  ASSERT_TRUE(WaitFor([&] { return inside == 4; }));
  // Every reader is stuck handing its bytes on; the exclusive operations go on.
  EXPECT_TRUE(s->Alive());
  // These would block until the gate opens if a reader kept the lock while in its sink, and the
  // gate opens only after them.
  EXPECT_FALSE(s->Flush());
  EXPECT_FALSE(s->ZeroRange(0, 4096));
  // The readers still succeed after the close, as the bytes they hand on are already in their
  // buffers.
  EXPECT_FALSE(s->Close());
  gate.Open();
  for (auto& t : readers) t.join();
}

TEST_F(SessionTest, ReadsAndWritesRunSideBySide) {
  std::shared_ptr<Session> s = Open({"memory", "size=64M"});
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      // Each thread has its own 4 MiB stretch, the last one starting at 28 MiB, so no thread
      // overwrites what another checks.
      int64_t base = i * 4 * kMiB;
      ScriptedSource src({Step(kMiB + 5, true)});
      auto [written, err] = s->WriteFrom(base, src);
      if (!err && written != kMiB + 5) err = base::Error::New("short write");
      for (int k = 0; !err && k < 2; k++) {
        CollectSink sink;
        err = s->ReadRangeTo(base, kMiB + 5, sink);
        // Every source starts its pattern at 0, so the expected bytes do not depend on the offset
        // on disk.
        if (!err && !(sink.bytes == ScriptedSource::BytesFrom(0, kMiB + 5))) {
          err = base::Error::New("wrong bytes");
        }
      }
      errs[i] = err;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(s->Alive());
}

// Needs no server and so no fixture: the socket does not exist, the dial fails, and the caller's
// pointer stays null.
TEST(SessionDial, FailureIsTheDialError) {
  std::shared_ptr<Session> s;
  base::Error err = Session::NewSession("nbd+unix:///?socket=/nonexistent/x.sock", &s);
  EXPECT_THAT(err.Text(), MatchesRegex("nbd_connect_uri failed uri=\".*\": .*"));
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace vexlin::nbd
