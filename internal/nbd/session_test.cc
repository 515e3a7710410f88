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
#include "internal/nbd/nbdkit_fixture.h"
#include "internal/nbd/session_fixture.h"
#include "internal/nbd/session_impl.h"
#include "internal/nbd/test_io.h"

namespace vexlin::nbd {

class SessionTestPeer {
 public:
  static RWMutex& lock(Session& s) { return s.impl_->mu; }
};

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

constexpr int64_t MiB = 1 << 20;

class SessionTest : public testing::SessionFixture {};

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
         EXPECT_EQ(sink.writes, 0);
         return err;
       },
       "",
       true},
      {"a negative length",
       {"memory", "size=16M"},
       [](Session& s) {
         CollectSink sink;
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
         ScriptedSource src({Step(10, true)});
         return s.WriteFrom(0, src).second;
       },
       "nbd_pwrite failed offset=0 length=10 attempt=1: .*",
       false},
      {"a flush fails", testing::flushRefusingServer(), [](Session& s) { return s.Flush(); },
       "nbd_flush failed: .*", false},
      {"nbd_zero is refused; the fallback succeeds",
       {"--filter=nozero", "memory", "size=16M", "zeromode=none"},
       [](Session& s) {
         base::Error err = s.ZeroRange(MiB, 2 * MiB + MiB / 2);
         EXPECT_EQ(FakeLibnbd::get().pwrites().size(), 3u);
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
      {"the flush after nbd_zero fails", testing::flushRefusingServer(),
       [](Session& s) { return s.ZeroRange(0, 4096); }, "nbd_flush failed: .*", false},
      {"the shutdown fails: closed all the same",
       {"memory", "size=16M"},
       [](Session& s) {
         FakeLibnbd::get().failNext(Call::kShutdown, {0}, nullptr);
         return s.Close();
       },
       "nbd_shutdown failed: unknown libnbd error \\(errno=0 errno 0\\)",
       false},
      {"Abort", {"memory", "size=16M"}, [](Session& s) { return s.Abort(); }, "", false},
      {"Close", {"memory", "size=16M"}, [](Session& s) { return s.Close(); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    std::shared_ptr<Session> s = open(c.server);
    ASSERT_TRUE(Alive(s));
    base::Error err = c.op(*s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_THAT(err.text(), MatchesRegex(c.want));
    }
    EXPECT_EQ(s->Alive(), c.alive);
    if (std::string(c.name).starts_with("the sink fails")) {
      EXPECT_TRUE(err.SameAs(sinkErr)) << "the sink's error is passed on unchanged";
    }
    s.reset();
    servers_.clear();
  }
  EXPECT_FALSE(Alive(nullptr));
}

TEST_F(SessionTest, ZeroRangeZeroesAndFlushes) {
  for (const char* zeromode : {"none", "plugin"}) {
    SCOPED_TRACE(zeromode);
    fake().reset();
    std::shared_ptr<Session> s =
        open({"--filter=nozero", "memory", "size=16M", std::string("zeromode=") + zeromode});
    ScriptedSource src({Step(4 * MiB, true)});
    ASSERT_FALSE(s->WriteFrom(0, src).second);
    fake().reset();
    ASSERT_FALSE(s->ZeroRange(MiB, 2 * MiB));
    EXPECT_EQ(fake().calls(Call::kZero), 1);
    EXPECT_EQ(fake().calls(Call::kFlush), 1) << "one flush, the fallback's or the zero's";
    EXPECT_EQ(fake().pwrites().size(), std::string(zeromode) == "none" ? 2u : 0u);
    CollectSink sink;
    ASSERT_FALSE(s->ReadRangeTo(0, 4 * MiB, sink));
    EXPECT_TRUE(sink.bytes.substr(0, MiB) == ScriptedSource::bytesFrom(0, MiB));
    EXPECT_EQ(sink.bytes.substr(MiB, 2 * MiB), std::string(2 * MiB, '\0'));
    EXPECT_TRUE(sink.bytes.substr(3 * MiB) == ScriptedSource::bytesFrom(3 * MiB, MiB));
    EXPECT_TRUE(s->Alive());
  }
}

// A range past the protocol's 32-bit counts is zeroed in pieces the server accepts; only
// a piece the server refuses to zero is written with zeros, and one flush ends it all.
TEST_F(SessionTest, ZeroRangeSplitsLongRanges) {
  constexpr int64_t GiB = int64_t{1} << 30;
  std::shared_ptr<Session> s = open({"memory", "size=8G"});
  fake().forgetCalls();
  ASSERT_FALSE(s->ZeroRange(512, 4 * GiB + 2 * MiB));
  const std::vector<WriteCall> want = {{512, GiB},
                                       {512 + GiB, GiB},
                                       {512 + 2 * GiB, GiB},
                                       {512 + 3 * GiB, GiB},
                                       {512 + 4 * GiB, 2 * MiB}};
  EXPECT_EQ(fake().zeros(), want);
  EXPECT_TRUE(fake().pwrites().empty());
  EXPECT_EQ(fake().calls(Call::kFlush), 1);

  // The last piece is refused: its 2 MiB, and nothing else, is written with zeros.
  ScriptedSource src({Step(MiB, true)});
  ASSERT_FALSE(s->WriteFrom(4 * GiB + MiB, src).second);
  fake().forgetCalls();
  fake().failNext(Call::kZero, {FakeLibnbd::kPass, FakeLibnbd::kPass, FakeLibnbd::kPass,
                                FakeLibnbd::kPass, EOPNOTSUPP});
  ASSERT_FALSE(s->ZeroRange(512, 4 * GiB + 2 * MiB));
  EXPECT_EQ(fake().zeros(), want);
  EXPECT_EQ(fake().pwrites(),
            (std::vector<WriteCall>{{512 + 4 * GiB, MiB}, {512 + 4 * GiB + MiB, MiB}}));
  EXPECT_EQ(fake().calls(Call::kFlush), 1) << "the fallback's flush ends the range";
  CollectSink sink;
  ASSERT_FALSE(s->ReadRangeTo(4 * GiB + MiB, MiB, sink));
  EXPECT_EQ(sink.bytes, std::string(MiB, '\0'));
  EXPECT_TRUE(s->Alive());
}

// A long range streams: pieces of readPieceBytes, never more than readPiecesInFlight
// of them in flight, each handed on in order as soon as it and those before it are in.
TEST_F(SessionTest, ReadRangeToStreamsInPieces) {
  std::shared_ptr<Session> s = open({"memory", "size=64M"});
  ScriptedSource src({Step(40 * MiB, true)});
  ASSERT_FALSE(s->WriteFrom(0, src).second);
  fake().forgetCalls();
  CollectSink sink;
  ASSERT_FALSE(s->ReadRangeTo(3, 40 * MiB - 3, sink));
  EXPECT_TRUE(sink.bytes == ScriptedSource::bytesFrom(3, 40 * MiB - 3));
  EXPECT_EQ(sink.writes, 20);
  EXPECT_EQ(fake().calls(Call::kAioPread), 20);
  EXPECT_LE(fake().maxInFlight(), static_cast<int64_t>(readPiecesInFlight));
}

// A piece that cannot be read ends the range there: the pieces before it have gone to
// the client, and the connection is dropped. A client that stops taking pieces ends
// only its own read; the reads it left in flight do not disturb the next one.
TEST_F(SessionTest, ReadRangeToStopsAtAFailedPiece) {
  std::shared_ptr<Session> s = open({"memory", "size=64M"});
  fake().failNext(Call::kAioPread, {FakeLibnbd::kPass, FakeLibnbd::kPass, EIO});
  CollectSink sink;
  EXPECT_THAT(s->ReadRangeTo(0, 16 * MiB, sink).text(), MatchesRegex("nbd_aio_pread failed.*"));
  EXPECT_EQ(sink.bytes.size(), static_cast<size_t>(4 * MiB));
  EXPECT_FALSE(s->Alive());

  std::shared_ptr<Session> t = open({"memory", "size=64M"});
  base::Error gone = base::Error::New("client went away");
  FailingSink failing(gone);
  EXPECT_TRUE(t->ReadRangeTo(0, 16 * MiB, failing).Is(gone));
  EXPECT_TRUE(t->Alive());
  CollectSink next;
  EXPECT_FALSE(t->ReadRangeTo(MiB, 8 * MiB, next));
  EXPECT_EQ(next.bytes, std::string(8 * MiB, '\0'));
}

TEST_F(SessionTest, ClosedSessionAnswersClosed) {
  std::shared_ptr<Session> s = open({"memory", "size=16M"});
  ASSERT_FALSE(s->Close());
  CollectSink sink;
  EXPECT_TRUE(s->ReadRangeTo(0, 4096, sink).Is(ErrSessionClosed()));
  ScriptedSource src({Step(10, true)});
  auto [written, err] = s->WriteFrom(0, src);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(err.Is(ErrSessionClosed()));
  EXPECT_EQ(src.reads, 0);
  EXPECT_TRUE(s->Flush().Is(ErrSessionClosed()));
  EXPECT_TRUE(s->ZeroRange(0, 1).Is(ErrSessionClosed()));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Abort());
  EXPECT_EQ(fake().calls(Call::kShutdown), 1);
  EXPECT_EQ(fake().calls(Call::kClose), 1);
}

// Lets the sink's writes go once opened; counts the writes that wait.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class GatedSink : public ByteSink {
 public:
  GatedSink(Gate& gate, std::atomic<int>& inside) : gate_(gate), inside_(inside) {}
  base::Error Write(const char*, size_t) override {
    inside_++;
    if (!gate_.wait()) return base::Error::New("gate never opened");
    return {};
  }

 private:
  Gate& gate_;
  std::atomic<int>& inside_;
};

TEST_F(SessionTest, FlushWaitsForRunningReadsAndHoldsBackLaterOnes) {
  std::shared_ptr<Session> s = open({"memory", "size=16M"});
  // The server "works" on every read until the completions are let through.
  fake().holdCompletions(true);
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(10);
  for (int i = 0; i < 10; i++) {
    threads.emplace_back([&, i] {
      CollectSink sink;
      errs[i] = s->ReadRangeTo(i * MiB, MiB, sink);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return fake().inFlight() == 10; }));

  base::Error flushErr;
  std::thread flusher([&] { flushErr = s->Flush(); });
  RWMutex& lock = SessionTestPeer::lock(*s);
  ASSERT_TRUE(WaitFor([&] { return lock.waitingWriters() == 1; }));

  // A read asked for after the flush: it must not run before the flush.
  int64_t flushesSeenByLateRead = -1;
  std::thread late([&] {
    struct : ByteSink {
      base::Error Write(const char*, size_t) override {
        *seen = FakeLibnbd::get().calls(Call::kFlush);
        return {};
      }
      int64_t* seen;
    } sink;
    sink.seen = &flushesSeenByLateRead;
    EXPECT_FALSE(s->ReadRangeTo(0, 4096, sink));
  });
  ASSERT_TRUE(WaitFor([&] { return lock.waitingReaders() == 1; }));
  EXPECT_EQ(fake().calls(Call::kFlush), 0) << "the flush ran while reads held the lock";

  fake().holdCompletions(false);
  for (auto& t : threads) t.join();
  flusher.join();
  late.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(flushErr) << flushErr.text();
  EXPECT_EQ(flushesSeenByLateRead, 1) << "the later read ran before the flush";
  EXPECT_TRUE(s->Alive());
}

TEST_F(SessionTest, AClientTakingTheBytesSlowlyHoldsNoLock) {
  std::shared_ptr<Session> s = open({"memory", "size=16M"});
  Gate gate;
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      GatedSink sink(gate, inside);
      EXPECT_FALSE(s->ReadRangeTo(i * MiB, MiB, sink));
    });
  }
  ASSERT_TRUE(WaitFor([&] { return inside == 4; }));
  // Every reader is stuck handing its bytes on; the exclusive operations go on.
  EXPECT_TRUE(s->Alive());
  EXPECT_FALSE(s->Flush());
  EXPECT_FALSE(s->ZeroRange(0, 4096));
  EXPECT_FALSE(s->Close());
  gate.open();
  for (auto& t : readers) t.join();
}

TEST_F(SessionTest, ReadsAndWritesRunSideBySide) {
  std::shared_ptr<Session> s = open({"memory", "size=64M"});
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      int64_t base = i * 4 * MiB;
      ScriptedSource src({Step(MiB + 5, true)});
      auto [written, err] = s->WriteFrom(base, src);
      if (!err && written != MiB + 5) err = base::Error::New("short write");
      for (int k = 0; !err && k < 2; k++) {
        CollectSink sink;
        err = s->ReadRangeTo(base, MiB + 5, sink);
        if (!err && !(sink.bytes == ScriptedSource::bytesFrom(0, MiB + 5))) {
          err = base::Error::New("wrong bytes");
        }
      }
      errs[i] = err;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_TRUE(s->Alive());
}

TEST(SessionDial, FailureIsTheDialError) {
  std::shared_ptr<Session> s;
  base::Error err = Session::NewSession("nbd+unix:///?socket=/nonexistent/x.sock", &s);
  EXPECT_THAT(err.text(), MatchesRegex("nbd_connect_uri failed uri=\".*\": .*"));
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace vexlin::nbd
