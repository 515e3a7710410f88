// A Session never waits without bound on an NBD server that stopped answering: close,
// abort and a cancelled dial end in bounded time, and the operations they cut short
// fail with ErrSessionClosed. Also the URI policy of every dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "internal/nbd/fake_libnbd.h"
#include "internal/nbd/session.h"
#include "testing/nbd_session_fixture.h"
#include "testing/nbd_test_io.h"
#include "testing/nbdkit_fixture.h"

namespace vexlin::nbd {
namespace {

using testing::Call;
using testing::CollectSink;
using testing::FakeLibnbd;
using ::testing::HasSubstr;
using testing::HeldSource;
using ::testing::MatchesRegex;
using testing::Nbdkit;
using testing::ScriptedSource;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;
using Step = ScriptedSource::Step;

constexpr int64_t kMiB = 1 << 20;
// Close, abort and stop must end within this, whatever the server does.
constexpr auto kBound = std::chrono::seconds(5);

// A server that hangs for 100 s on the named operation (10 s for a flush; the
// tests end long before either). One nbdkit thread: a dropped
// connection with requests in flight is then safe for nbdkit itself.
std::vector<std::string> StuckOn(const std::string& what) {
  return {"-t", "1", "--filter=delay", "memory", "size=16M", "delay-" + what + "=100"};
}

std::vector<std::string> StuckFlushServer() {
  std::vector<std::string> args = {"-t", "1"};
  for (std::string& a : testing::FlushingServer("sleep 10")) args.push_back(std::move(a));
  return args;
}

class SessionInterruptTest : public testing::SessionFixture {
 protected:
  // Starts `n` reads that the server never answers and waits until they are in flight.
  std::vector<std::future<base::Error>> StuckReads(const std::shared_ptr<Session>& s, int n) {
    std::vector<std::future<base::Error>> reads;
    for (int i = 0; i < n; i++) {
      reads.push_back(std::async(std::launch::async, [s, i] {
        CollectSink sink;
        return s->ReadRangeTo(i * kMiB, kMiB, sink);
      }));
    }
    EXPECT_TRUE(WaitFor([&] { return FakeLibnbd::Get().InFlight() == n; }));
    return reads;
  }
};

TEST_F(SessionInterruptTest, CloseAndAbortCutOperationsStuckOnTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::function<base::Error(Session&)> stuck;  // blocks on the server
    std::function<base::Error(Session&)> end;
    bool closing = true;
  } cases[] = {
      {"reads, then Close", StuckOn("read"),
       [](Session& s) {
         CollectSink sink;
         return s.ReadRangeTo(0, kMiB, sink);
       },
       [](Session& s) { return s.Close(); }},
      {"reads, then Abort", StuckOn("read"),
       [](Session& s) {
         CollectSink sink;
         return s.ReadRangeTo(kMiB, 4096, sink);
       },
       [](Session& s) { return s.Abort(); }, false},
      {"a write, then Close", StuckOn("write"),
       [](Session& s) {
         ScriptedSource src({Step(4096, true)});
         return s.WriteFrom(0, src).second;
       },
       [](Session& s) { return s.Close(); }},
      {"a flush holding the exclusive lock, then Close", StuckFlushServer(),
       [](Session& s) { return s.Flush(); }, [](Session& s) { return s.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibnbd::Get().Reset();
    std::shared_ptr<Session> s = Open(c.server);
    ASSERT_TRUE(s);
    std::vector<std::future<base::Error>> stuck;
    for (int i = 0; i < 3; i++) {
      stuck.push_back(std::async(std::launch::async, [&] { return c.stuck(*s); }));
    }
    // Give the operations time to reach the server (the flush holds the lock alone, so
    // the other two queue behind it).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stuck[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const Clock::time_point start = Clock::now();
    c.end(*s);
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_FALSE(s->Alive());
    for (auto& f : stuck) {
      ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
      base::Error err = f.get();
      // A close names itself; an abort follows a failure and leaves the texts alone.
      if (c.closing) {
        EXPECT_TRUE(err.Is(ErrSessionClosed())) << err.Text();
      } else {
        EXPECT_TRUE(err);
      }
    }
    s.reset();
    KillServers();
  }
}

TEST_F(SessionInterruptTest, AliveNeverWaits) {
  std::shared_ptr<Session> s = Open(StuckFlushServer());
  ASSERT_TRUE(s);
  auto flush = std::async(std::launch::async, [&] { return s->Flush(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto alive = std::async(std::launch::async, [&] { return s->Alive(); });
  ASSERT_EQ(alive.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(alive.get());
  s->Abort();
  EXPECT_TRUE(flush.get()) << "the flush was cut short";
}

TEST_F(SessionInterruptTest, FlushAndCloseReportsWhatKeptTheDataFromDisk) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    bool wrote;  // a write before the close, not yet flushed
    int stuckReads;
    std::string want;  // a pattern; empty: success
  } cases[] = {
      {"a server that flushes", {"memory", "size=16M"}, true, 0, ""},
      {"a server that refuses the flush", testing::FlushRefusingServer(), true, 0,
       "nbd_flush failed: .*"},
      {"nothing written: no flush is asked", testing::FlushRefusingServer(), false, 0, ""},
      {"a server that never answers the flush", StuckFlushServer(), true, 0,
       "nbd_flush failed: the server did not answer in time"},
      {"reads stuck on the server, after a write", StuckOn("read"), true, 2,
       "nbd connection dropped: requests in progress did not finish within 2s"},
      {"reads stuck on the server, nothing written", StuckOn("read"), false, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibnbd::Get().Reset();
    std::shared_ptr<Session> s = Open(c.server);
    ASSERT_TRUE(s);
    if (c.wrote) {
      HeldSource src(std::string(4096, 'w'));
      ASSERT_FALSE(s->WriteFrom(0, src).second);
      EXPECT_TRUE(s->Unflushed());
    }
    FakeLibnbd::Get().ForgetCalls();
    std::vector<std::future<base::Error>> reads = StuckReads(s, c.stuckReads);
    const Clock::time_point start = Clock::now();
    base::Error err = s->FlushAndClose(start + std::chrono::seconds(3));
    EXPECT_LT(Clock::now() - start, kBound);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), MatchesRegex(c.want));
    }
    if (!c.wrote) {
      EXPECT_EQ(FakeLibnbd::Get().Calls(Call::kAioFlush), 0) << "a flush was sent";
    }
    EXPECT_FALSE(s->Alive());
    for (auto& f : reads) EXPECT_TRUE(f.get().Is(ErrSessionClosed()));
    s.reset();
    KillServers();
  }
}

TEST_F(SessionInterruptTest, AConnectionDroppedAfterAFailureFlushesWhatItWasToldToWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string lost;  // a pattern of what the transfer learns; empty: nothing
  } cases[] = {
      {"the connection still takes a flush", {"memory", "size=16M"}, ""},
      {"the server refuses the flush", testing::FlushRefusingServer(), "nbd_flush failed: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibnbd::Get().Reset();
    auto lost = std::make_shared<LostWrites>();
    std::string why;
    servers_.push_back(Nbdkit::Start(c.server, &why));
    ASSERT_NE(servers_.back(), nullptr) << why;
    std::shared_ptr<Session> s;
    ASSERT_FALSE(Session::NewSession(servers_.back()->Uri(), &s, nullptr, lost));
    HeldSource src(std::string(4096, 'w'));
    ASSERT_FALSE(s->WriteFrom(0, src).second);
    // A zero past the end: refused before it reaches the server, the connection is fine.
    EXPECT_TRUE(s->ZeroRange(int64_t{1} << 40, 4096));
    EXPECT_FALSE(s->Alive());
    EXPECT_GE(FakeLibnbd::Get().Calls(Call::kAioFlush), 1) << "no flush before the drop";
    if (c.lost.empty()) {
      EXPECT_FALSE(lost->Why()) << lost->Why().Text();
    } else {
      EXPECT_THAT(lost->Why().Text(), MatchesRegex(c.lost));
    }
    // Its account is in `lost`: closing what is gone has nothing more to say.
    EXPECT_FALSE(s->FlushAndClose(Clock::now() + std::chrono::seconds(1)));
    s.reset();
    KillServers();
  }
}

TEST_F(SessionInterruptTest, ACancelledDialGivesUp) {
  testing::SilentServer silent;
  ASSERT_TRUE(silent.Ok());
  std::atomic<bool> cancel{false};
  std::shared_ptr<Session> s;
  auto dial = std::async(std::launch::async,
                         [&] { return Session::NewSession(silent.Uri(), &s, &cancel); });
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the silent server was expected to hold the dial";
  cancel = true;
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(dial.get().Is(ErrSessionClosed()));
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(WaitFor([&] { return silent.Accepted() == 1; }));
}

TEST(SessionDialPolicy, OnlyNetworkTransportsAndNoLocalFiles) {
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"nbd+vsock:///", "URI transport nbd+vsock is not permitted"},
      {"nbd+unix:///?socket=/tmp/x.sock&tls-psk-file=/etc/passwd",
       "local file access (tls-psk-file) is not allowed"},
      {"nbds+unix:///?socket=/tmp/x.sock&tls-certificates=/etc",
       "local file access (tls-certificates) is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::shared_ptr<Session> s;
    base::Error err = Session::NewSession(c.uri, &s);
    EXPECT_THAT(err.Text(), HasSubstr("nbd_connect_uri failed uri=\"" + c.uri +
                                      "\": nbd_connect_uri: " + c.want));
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
}  // namespace vexlin::nbd
