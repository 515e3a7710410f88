// Writes, zeroing and flush of a Client against a real nbdkit memory export, with the
// libnbd seam recording every write and injecting the EINTR no server produces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/nbd_client_fixture.h"
#include "testing/nbd_test_io.h"

namespace vexlin::nbd {
namespace {

using testing::Call;
using testing::CollectSink;
using ::testing::ElementsAre;
using testing::FakeLibnbd;
using testing::FlushRefusingServer;
using testing::HeldSource;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Nbdkit;
using testing::ScriptedSource;
using testing::WriteCall;
using Step = ScriptedSource::Step;

// The expected chunk lists are spelled with this constant, not with kWriteChunkBytes or
// defaultZeroChunkBytes, so changing either of those makes them fail.
constexpr size_t kMiB = 1 << 20;

class ClientWriteTest : public testing::ClientFixture {
 protected:
  // Reads through the same client that wrote, so a failed connection shows up here too. The check
  // is an EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // caller still gets whatever the sink holds.
  std::string ReadBack(int64_t offset, int64_t length) {
    CollectSink sink;
    base::Error err = client_->readAtTo(offset, length, sink);
    EXPECT_FALSE(err) << err.Text();
    return sink.bytes;
  }
};

TEST_F(ClientWriteTest, WritesInFullMebibyteChunks) {
  ASSERT_NO_FATAL_FAILURE(Start({"memory", "size=16M"}));
  // Off any MiB boundary on purpose: chunks are counted from the offset of the write, so the
  // second starts at x + 1 MiB and not at the export's next full mebibyte.
  const int64_t x = 3 * kMiB + 17;
  // The source hands out 100000 bytes at a time; each chunk is still filled to 1 MiB.
  std::vector<Step> steps(26, Step(100000));
  // 2621440 is 2.5 MiB, so after 26 steps of 100000 this one brings the last 21440 bytes, together
  // with eof. Ten steps give the first chunk 1000000 bytes, and the eleventh read asks for just
  // the 48576 still missing.
  steps.push_back(Step(2621440 - 26 * 100000, true));
  ScriptedSource src(steps);
  auto [written, err] = client_->writeFrom(x, src);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written, 2621440);
  EXPECT_THAT(Fake().Pwrites(), ElementsAre(WriteCall{x, kMiB}, WriteCall{x + kMiB, kMiB},
                                            WriteCall{x + 2 * kMiB, kMiB / 2}));
  EXPECT_TRUE(ReadBack(x, 2621440) == ScriptedSource::BytesFrom(0, 2621440));
}

// A source holding its bytes is written from its own memory, in the same chunks.
TEST_F(ClientWriteTest, HeldSourceWritesTheSameChunks) {
  ASSERT_NO_FATAL_FAILURE(Start({"memory", "size=16M"}));
  const int64_t x = 3 * kMiB + 17;
  HeldSource src(ScriptedSource::BytesFrom(0, 2621440));
  auto [written, err] = client_->writeFrom(x, src);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written, 2621440);
  // Zero reads show that writeFrom took the TakeHeld branch, which returns before the copying loop
  // and its buffer are reached.
  EXPECT_EQ(src.reads, 0);
  EXPECT_THAT(Fake().Pwrites(), ElementsAre(WriteCall{x, kMiB}, WriteCall{x + kMiB, kMiB},
                                            WriteCall{x + 2 * kMiB, kMiB / 2}));
  EXPECT_TRUE(ReadBack(x, 2621440) == ScriptedSource::BytesFrom(0, 2621440));

  // Clears the writes recorded above, so that the check for none sees the empty source alone.
  // Holding nothing is a success with 0 bytes, not a request of length 0.
  Fake().Reset();
  HeldSource empty("");
  auto [none, emptyErr] = client_->writeFrom(x, empty);
  EXPECT_FALSE(emptyErr) << emptyErr.Text();
  EXPECT_EQ(none, 0);
  EXPECT_THAT(Fake().Pwrites(), IsEmpty());
}

// Held bytes go to the server several chunks at a time; a chunk that fails ends the
// write, the bytes written being those before it, and every chunk handed over is still
// awaited (the held bytes may be freed as soon as the write returns).
TEST_F(ClientWriteTest, HeldBytesOverlapAtTheServer) {
  // The delay keeps each write unanswered long enough for the next to be submitted. With an
  // instant server the chunks might retire one by one and the overlap checked below would not be
  // certain.
  ASSERT_NO_FATAL_FAILURE(Start({"--filter=delay", "memory", "size=16M", "delay-write=20ms"}));
  HeldSource src(ScriptedSource::BytesFrom(0, 8 * kMiB));
  auto [written, err] = client_->writeFrom(0, src);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written, static_cast<int64_t>(8 * kMiB));
  EXPECT_GT(Fake().MaxInFlight(), 1);
  EXPECT_LE(Fake().MaxInFlight(), static_cast<int64_t>(kWritesInFlight));
  EXPECT_TRUE(ReadBack(0, 8 * kMiB) == ScriptedSource::BytesFrom(0, 8 * kMiB));

  Fake().Reset();
  // One entry is used up per write: two pass and the third fails. From 1 MiB on, that third chunk
  // starts at 1 MiB + 2 MiB = 3145728, the offset in the error.
  Fake().FailNext(Call::kPwrite, {FakeLibnbd::kPass, FakeLibnbd::kPass, EIO});
  HeldSource again(std::string(5 * kMiB, 'x'));
  auto [some, failed] = client_->writeFrom(kMiB, again);
  // Only the unbroken run before the failure counts: 2 MiB, even though the fourth and fifth
  // chunks were sent as well.
  EXPECT_EQ(some, static_cast<int64_t>(2 * kMiB));
  EXPECT_EQ(failed.Text(),
            "nbd_pwrite failed offset=3145728 length=1048576 attempt=1: injected failure "
            "(errno=5 input/output error)");
  EXPECT_EQ(Fake().Pwrites().size(), 5u)
      << "the chunks after the failed one were already asked for";
  EXPECT_EQ(Fake().InFlight(), 0) << "every chunk retired before the write returned";
}

// Drives the copying loop through the ways a source can stop. Bytes that arrive before or along
// with an error are written before it is returned. An empty read after 300 bytes sends those as a
// short chunk and resets the count of empty reads; only an unbroken run of kEmptySourceReadLimit
// gives up.
TEST_F(ClientWriteTest, SourceEndsAndFailures) {
  ASSERT_NO_FATAL_FAILURE(Start({"memory", "size=16M"}));
  base::Error srcErr = base::Error::New("body read failed");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t written;
    std::vector<WriteCall> writes;
    const char* errText;  // null: success
  } cases[] = {
      {"empty source", {{0, true}}, 0, {}, nullptr},
      {"data, then an error", {{100}, {0, false, srcErr}}, 100, {{0, 100}}, "body read failed"},
      {"data with the error", {{100, false, srcErr}}, 100, {{0, 100}}, "body read failed"},
      {"last bytes with eof", {{300}, {200, true}}, 500, {{0, 500}}, nullptr},
      {"an empty read ends a chunk early",
       {{300}, {0}, {200, true}},
       500,
       {{0, 300}, {300, 200}},
       nullptr},
      {"a source that never delivers nor ends",
       std::vector<Step>(kEmptySourceReadLimit, Step(0)),
       0,
       {},
       "write source returned no data 1000 times in a row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    ScriptedSource src(c.steps);
    auto [written, err] = client_->writeFrom(0, src);
    EXPECT_EQ(written, c.written);
    EXPECT_THAT(Fake().Pwrites(), ::testing::ElementsAreArray(c.writes));
    if (c.errText == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.errText);
    }
    if (c.errText != nullptr && std::string(c.errText) == "body read failed") {
      EXPECT_TRUE(err.SameAs(srcErr)) << "the source's error is passed on unchanged";
    }
  }
  // The cases share one export and write the same pattern from offset 0, so this checks what they
  // leave behind together; the last case writes nothing over it.
  EXPECT_TRUE(ReadBack(0, 500) == ScriptedSource::BytesFrom(0, 500));
}

// Three retries follow the first try, so three EINTR still end in success and a fourth is reported
// as attempt=4. Any other errno ends the write at once: EINTR then EIO stops at attempt=2.
TEST_F(ClientWriteTest, InterruptedWriteIsRetriedThreeTimes) {
  ASSERT_NO_FATAL_FAILURE(Start({"memory", "size=16M"}));
  struct Case {
    std::vector<int> failures;
    const char* want;  // null: success
  } cases[] = {
      {{4, 4, 4}, nullptr},
      {{4, 4, 4, 4},
       "nbd_pwrite failed offset=4096 length=100 attempt=4: injected failure "
       "(errno=4 interrupted system call)"},
      {{4, 5},
       "nbd_pwrite failed offset=4096 length=100 attempt=2: injected failure "
       "(errno=5 input/output error)"},
  };
  for (const Case& c : cases) {
    Fake().Reset();
    Fake().FailNext(Call::kPwrite, c.failures);
    ScriptedSource src({Step(100, true)});
    auto [written, err] = client_->writeFrom(4096, src);
    // A success takes one call more than the injected failures; in a failing case the last failure
    // is also the last call.
    std::vector<WriteCall> attempts(c.want ? c.failures.size() : c.failures.size() + 1,
                                    WriteCall{4096, 100});
    EXPECT_EQ(Fake().Pwrites(), attempts) << "the same chunk, again at once";
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(written, 100);
    } else {
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(written, 0);
    }
  }
}

TEST_F(ClientWriteTest, ServerFailuresNameTheCall) {
  // A rate of 1 makes every write and zero fail, so the first chunk already fails and nothing
  // counts as written.
  ASSERT_NO_FATAL_FAILURE(Start({"--filter=error", "memory", "size=16M", "error-pwrite=EIO",
                                 "error-pwrite-rate=1", "error-zero=EIO", "error-zero-rate=1"}));
  ScriptedSource src({Step(3 * kMiB, true)});
  auto [written, err] = client_->writeFrom(kMiB, src);
  EXPECT_EQ(written, 0);
  EXPECT_THAT(err.Text(), MatchesRegex("nbd_pwrite failed offset=1048576 length=1048576 "
                                       "attempt=1: .* \\(errno=5 input/output error\\)"));
  HeldSource held(std::string(3 * kMiB, 'h'));
  auto [heldWritten, heldErr] = client_->writeFrom(kMiB, held);
  EXPECT_EQ(heldWritten, 0);
  // Both write paths must word a failure alike, and the held one must report its first failed
  // chunk although later ones may be in flight too.
  EXPECT_EQ(heldErr.Text(), err.Text());
  // writeZeroes does not fall back to writing zeros by itself; its error goes to the caller, who
  // chooses writeZeroFallback.
  EXPECT_THAT(client_->writeZeroes(512, 4096).Text(),
              MatchesRegex("nbd_zero failed offset=512 length=4096: .* "
                           "\\(errno=5 input/output error\\)"));
  // A failed chunk ends the fallback; no flush follows it.
  int64_t flushes = Fake().Calls(Call::kFlush);
  EXPECT_THAT(client_->writeZeroFallback(kMiB, 3 * kMiB).Text(),
              MatchesRegex("nbd_pwrite zero fallback failed offset=1048576 length=1048576 "
                           "attempt=1: .* \\(errno=5 input/output error\\)"));
  EXPECT_EQ(Fake().Calls(Call::kFlush), flushes);
}

TEST_F(ClientWriteTest, FailedFlushNamesTheCall) {
  // The server has to offer flush and then fail it: where flush is not offered, Flush returns
  // success without asking.
  ASSERT_NO_FATAL_FAILURE(Start(FlushRefusingServer()));
  EXPECT_EQ(client_->Flush().Text(),
            "nbd_flush failed: nbd_flush: flush: command failed: Input/output error "
            "(errno=5 input/output error)");
  // The fallback's final flush fails the fallback.
  EXPECT_EQ(client_->writeZeroFallback(0, 4096).Text(),
            "nbd_flush failed: nbd_flush: flush: command failed: Input/output error "
            "(errno=5 input/output error)");
  // The zeros did go out before the flush failed, so an error from the fallback does not mean that
  // the range is unchanged.
  EXPECT_EQ(Fake().Pwrites(), (std::vector<WriteCall>{{0, 4096}}));
}

TEST_F(ClientWriteTest, ZeroFallbackWritesChunksThenFlushes) {
  ASSERT_NO_FATAL_FAILURE(Start({"--filter=nozero", "memory", "size=16M", "zeromode=none"}));
  // 1048576 + 512 = 1049088, the offset in the nbd_zero error below.
  const int64_t x = kMiB + 512;
  ScriptedSource src({Step(4 * kMiB, true)});
  // Lays 4 MiB of pattern around the range: 1 MiB before x, the 2.5 MiB to be zeroed, and 0.5 MiB
  // after it, so that zeros written too far either way show up.
  ASSERT_FALSE(client_->writeFrom(x - kMiB, src).second);
  EXPECT_THAT(client_->writeZeroes(x, 2621440).Text(),
              MatchesRegex("nbd_zero failed offset=1049088 length=2621440: .*"));

  struct Case {
    int64_t length;
    std::vector<WriteCall> writes;
  } cases[] = {
      {2621440, {{x, kMiB}, {x + kMiB, kMiB}, {x + 2 * kMiB, kMiB / 2}}},
      {0, {}},
      {-5, {}},
  };
  // A length of 0 or below writes no chunk but still flushes, hence one flush in each case. Reset
  // keeps the counts of one case out of the next.
  for (const Case& c : cases) {
    Fake().Reset();
    base::Error err = client_->writeZeroFallback(x, c.length);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Fake().Pwrites(), c.writes);
    EXPECT_EQ(Fake().Calls(Call::kFlush), 1);
  }
  std::string back = ReadBack(x - kMiB, 4 * kMiB);
  EXPECT_TRUE(back.substr(0, kMiB) == ScriptedSource::BytesFrom(0, kMiB));
  EXPECT_EQ(back.substr(kMiB, 2621440), std::string(2621440, '\0'));
  EXPECT_TRUE(back.substr(kMiB + 2621440) ==
              ScriptedSource::BytesFrom(kMiB + 2621440, 4 * kMiB - kMiB - 2621440));
}

}  // namespace
}  // namespace vexlin::nbd
