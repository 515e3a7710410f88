// The read path of a Client against a real nbdkit: pipelined reads, the pipeline bound,
// failures of the connection, close while busy, and (through the libnbd seam) the poll
// retry rules that no real server can trigger on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/nbd_client_fixture.h"
#include "testing/nbd_test_io.h"
#include "testing/process.h"

namespace vexlin::nbd {
namespace {

using testing::Call;
using testing::CollectSink;
using testing::FakeLibnbd;
using ::testing::MatchesRegex;
using testing::Nbdkit;
using testing::PatternBytes;
using testing::ScriptedSource;
using testing::WaitFor;
using vexlin::testing::CountFds;
using vexlin::testing::CountThreads;

class ClientReadTest : public testing::ClientFixture {
 protected:
  struct Outcome {
    base::Error err;
    std::string bytes;
    int writes = 0;
  };

  // Runs one reader thread per range; every thread's outcome lands in *out.
  std::vector<std::thread> ReadAll(const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                   std::vector<Outcome>* out) {
    out->resize(ranges.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ranges.size(); i++) {
      threads.emplace_back([this, i, &ranges, out] {
        CollectSink sink;
        (*out)[i].err = client_->readAtTo(ranges[i].first, ranges[i].second, sink);
        (*out)[i].bytes = std::move(sink.bytes);
        (*out)[i].writes = sink.writes;
      });
    }
    return threads;
  }

  static void JoinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
  }
};

TEST_F(ClientReadTest, ConcurrentReadsGetTheirOwnBytes) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=64M"}));
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < 48; i++) {
    // Unaligned offsets and lengths from 1 byte to 8 MiB.
    int64_t length = i == 0 ? 1 : (i % 6 == 0 ? 8 << 20 : 4097 * (i * 37 % 300) + 3);
    ranges.push_back({(i * 1'234'567 + 5) % (56 << 20), length});
  }
  std::vector<Outcome> out;
  auto threads = ReadAll(ranges, &out);
  JoinAll(threads);
  for (size_t i = 0; i < ranges.size(); i++) {
    ASSERT_FALSE(out[i].err) << out[i].err.Text();
    EXPECT_EQ(out[i].writes, 1) << "one write per read";
    EXPECT_TRUE(out[i].bytes == PatternBytes(ranges[i].first, ranges[i].second))
        << "wrong bytes for the read at " << ranges[i].first;
  }
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 48) << "one command per read, never split or merged";
}

TEST_F(ClientReadTest, NeverMoreThan64ReadsInFlight) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=64M"}));
  // Completions are held back, so reads pile up until the pipeline is full.
  Fake().HoldCompletions(true);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < 100; i++) ranges.push_back({i * 65536, 65536});
  std::vector<Outcome> out;
  auto threads = ReadAll(ranges, &out);
  ASSERT_TRUE(WaitFor([] { return Fake().InFlight() == 64; }));
  // The loop keeps polling; give it cycles in which a 65th submission would show.
  int64_t checks = Fake().Calls(Call::kAioCommandCompleted);
  ASSERT_TRUE(WaitFor([&] { return Fake().Calls(Call::kAioCommandCompleted) > checks + 640; }));
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 64);
  Fake().HoldCompletions(false);
  JoinAll(threads);
  for (size_t i = 0; i < ranges.size(); i++) {
    ASSERT_FALSE(out[i].err) << out[i].err.Text();
    EXPECT_TRUE(out[i].bytes == PatternBytes(ranges[i].first, ranges[i].second));
  }
  EXPECT_EQ(Fake().MaxInFlight(), 64);
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 100);
}

TEST_F(ClientReadTest, EmptyAndNegativeLengthsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=1M"}));
  CollectSink sink;
  EXPECT_FALSE(client_->readAtTo(0, 0, sink));
  EXPECT_EQ(client_->readAtTo(0, -1, sink).Text(), "invalid read length: -1");
  EXPECT_EQ(sink.writes, 0);
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 0);
}

TEST_F(ClientReadTest, FailedSubmissionFailsOnlyItsRead) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=1M"}));
  Fake().FailNext(Call::kAioPread, {22}, "bad read");
  CollectSink sink;
  EXPECT_EQ(client_->readAtTo(4096, 512, sink).Text(),
            "nbd_aio_pread failed offset=4096 length=512: bad read (errno=22 invalid argument)");
  // Memory that cannot be had fails that read alone too.
  EXPECT_EQ(client_->readAtTo(0, int64_t{1} << 62, sink).Text(),
            "cannot allocate read buffer: offset=0 length=4611686018427387904");
  ASSERT_FALSE(client_->readAtTo(8, 16, sink));
  EXPECT_TRUE(sink.bytes == PatternBytes(8, 16));
}

TEST_F(ClientReadTest, FailedReadFailsEveryHeldReadAndLaterOnes) {
  // -t 1: the connection is dropped with reads in flight.
  ASSERT_NO_FATAL_FAILURE(Start({"-t", "1", "--filter=error", "pattern", "size=16M",
                                 "error-pread=EIO", "error-pread-rate=1"}));
  Fake().HoldCompletions(true);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < 20; i++) ranges.push_back({i * 65536, 65536});
  std::vector<Outcome> out;
  auto threads = ReadAll(ranges, &out);
  ASSERT_TRUE(WaitFor([] { return Fake().InFlight() == 20; }));
  Fake().HoldCompletions(false);
  JoinAll(threads);

  const base::Error first = out[0].err;
  EXPECT_THAT(first.Text(),
              MatchesRegex("nbd_aio_command_completed failed phase=(before|after)_poll "
                           "cookie=[0-9]+ offset=[0-9]+ length=65536: .* "
                           "\\(errno=5 input/output error\\)"));
  for (const Outcome& o : out) {
    EXPECT_TRUE(o.err.SameAs(first)) << o.err.Text();
    EXPECT_EQ(o.writes, 0);
  }
  // The connection has failed: later reads get the same error without reaching libnbd.
  CollectSink sink;
  EXPECT_TRUE(client_->readAtTo(0, 512, sink).SameAs(first));
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 20);
  client_->Close();
  EXPECT_TRUE(client_->readAtTo(0, 512, sink).Is(ErrSessionClosed()));
}

TEST_F(ClientReadTest, CloseReleasesEveryCaller) {
  ASSERT_NO_FATAL_FAILURE(Start({"-t", "1", "pattern", "size=64M"}));
  Fake().HoldCompletions(true);
  // More callers than the pipeline, the loop's intake and readCh together hold, so some
  // wait in flight, some pending, some in readCh and some for room in readCh.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < 600; i++) ranges.push_back({i * 4096, 4096});
  std::vector<Outcome> out;
  auto threads = ReadAll(ranges, &out);
  ASSERT_TRUE(WaitFor([] { return Fake().InFlight() == 64; }));
  client_->Close();
  JoinAll(threads);
  for (const Outcome& o : out) {
    EXPECT_TRUE(o.err.Is(ErrSessionClosed())) << o.err.Text();
  }
  client_->Close();
  EXPECT_EQ(Fake().Calls(Call::kClose), 1) << "the handle is closed once";
  CollectSink sink;
  EXPECT_TRUE(client_->readAtTo(0, 1, sink).Is(ErrSessionClosed()));
  EXPECT_EQ(Fake().Calls(Call::kAioPread), 64);
}

TEST_F(ClientReadTest, PollInterruptedIsRetriedWithoutLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=1M"}));
  Fake().FailNext(Call::kPoll, {4, 4, 4, 4, 4});
  CollectSink sink;
  base::Error err = client_->readAtTo(100, 1000, sink);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(sink.bytes == PatternBytes(100, 1000));
  auto times = Fake().PollTimes();
  ASSERT_GE(times.size(), 6u);
  for (size_t i = 1; i < 6; i++) {
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(50)) << "pause before poll " << i;
  }
}

TEST_F(ClientReadTest, AFailureInsideTheReadLoopEndsTheConnectionNotTheProcess) {
  ASSERT_NO_FATAL_FAILURE(Start({"pattern", "size=1M"}));
  Fake().ThrowOnNextSubmit();
  CollectSink sink;
  EXPECT_TRUE(client_->readAtTo(0, 4096, sink).Is(ErrSessionClosed()));
  EXPECT_TRUE(client_->readAtTo(0, 4096, sink).Is(ErrSessionClosed()));
  // The handle is closed right after the callers are released; from then on the other
  // operations answer closed too.
  EXPECT_TRUE(WaitFor([&] { return client_->Flush().Is(ErrSessionClosed()); }));
  ScriptedSource src({ScriptedSource::Step(10, true)});
  EXPECT_TRUE(client_->writeFrom(0, src).second.Is(ErrSessionClosed()));
  EXPECT_EQ(sink.writes, 0);
}

TEST_F(ClientReadTest, PollFailuresAndTheirRetry) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> failures;  // errno, message of each poll
    std::string want;
    bool wrapped;  // a combined error whose cause is the last failure
  } cases[] = {
      {"two failures: combined",
       {{5, "first"}, {22, "second"}},
       "nbd_poll failed attempt=1 inflight=1 timeout_ms=10: first (errno=5 input/output error)"
       "; retry failed: "
       "nbd_poll failed attempt=2 inflight=1 timeout_ms=10: second (errno=22 invalid argument)",
       true},
      {"interrupted, then a failure: that failure alone",
       {{4, "intr"}, {5, "broke"}},
       "nbd_poll failed attempt=2 inflight=1 timeout_ms=10: broke (errno=5 input/output error)",
       false},
      {"failure, interrupted, failure: combined",
       {{5, "one"}, {4, "intr"}, {71, "three"}},
       "nbd_poll failed attempt=1 inflight=1 timeout_ms=10: one (errno=5 input/output error)"
       "; retry failed: "
       "nbd_poll failed attempt=3 inflight=1 timeout_ms=10: three (errno=71 protocol error)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    ASSERT_NO_FATAL_FAILURE(Start({"-t", "1", "pattern", "size=1M"}));
    for (auto [errnoValue, message] : c.failures)
      Fake().FailNext(Call::kPoll, {errnoValue}, message);
    CollectSink sink;
    base::Error err = client_->readAtTo(0, 4096, sink);
    EXPECT_EQ(err.Text(), c.want);
    if (c.wrapped) {
      EXPECT_EQ(err.Cause().Text(), c.want.substr(c.want.rfind("nbd_poll")));
    } else {
      EXPECT_FALSE(err.Cause());
    }
    // No further poll: the connection has failed.
    EXPECT_TRUE(client_->readAtTo(0, 4096, sink).SameAs(err));
    EXPECT_EQ(Fake().Calls(Call::kPoll), static_cast<int64_t>(c.failures.size()));
    client_.reset();
    server_.reset();
  }
}

TEST_F(ClientReadTest, AbandonedReadBuffersOutliveTheFailure) {
  ASSERT_NO_FATAL_FAILURE(Start({"-t", "1", "memory", "size=1M"}));
  // The connection fails while four reads are in flight, their replies still unread.
  Fake().FailNext(Call::kPoll, {5, 5});
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 4096}, {4096, 4096}, {8192, 512}, {0, 1}};
  std::vector<Outcome> out;
  auto threads = ReadAll(ranges, &out);
  JoinAll(threads);
  for (const Outcome& o : out) EXPECT_THAT(o.err.Text(), MatchesRegex("nbd_poll failed .*"));
  // A flush still reaches the connection, and libnbd takes in the read replies on the
  // way, writing into the abandoned buffers: the address sanitizer reports it if they
  // were already released.
  base::Error err = client_->Flush();
  EXPECT_FALSE(err) << err.Text();
  client_->Close();
}

TEST(ClientDial, LeavesNothingBehind) {
  std::string why;
  auto server = Nbdkit::Start({"pattern", "size=1M"}, &why);
  ASSERT_NE(server, nullptr) << why;
  // A sanitizer may start a helper thread of its own with the first thread; let it.
  std::thread([] {}).join();
  const int tasks = CountThreads();
  const int fds = CountFds();

  std::unique_ptr<Client> client;
  base::Error err = Client::dial("nbd+unix:///?socket=/nonexistent/vexlin.sock", &client);
  EXPECT_THAT(err.Text(), MatchesRegex("nbd_connect_uri failed "
                                       "uri=\"nbd\\+unix:///\\?socket=/nonexistent/vexlin.sock\": "
                                       ".* \\(errno=2 no such file or directory\\)"));
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(CountThreads(), tasks);
  EXPECT_EQ(CountFds(), fds);

  // An open client ends its read loop and releases its socket when destroyed.
  ASSERT_FALSE(Client::dial(server->Uri(), &client));
  EXPECT_EQ(CountThreads(), tasks + 1);
  EXPECT_EQ(CountFds(), fds + 1);
  client->Close();
  client.reset();
  EXPECT_EQ(CountThreads(), tasks);
  EXPECT_EQ(CountFds(), fds);
}

}  // namespace
}  // namespace vexlin::nbd
