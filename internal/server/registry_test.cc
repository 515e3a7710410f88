// The registry and session cache driven directly, many requests at once.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "internal/nbd/data_buffer.h"
#include "internal/server/server.h"
#include "testing/bytes.h"
#include "testing/nbd_test_io.h"
#include "testing/nbdkit_fixture.h"
#include "tests/harness.h"

#include "internal/server/registry_test_support.h"

namespace vexlin::server {
namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the tests' own helpers

// Eight threads each send 200 requests against five shared ids, so registrations, closes and
// lookups of one id overlap. Whatever the order, each must be answered in an expected way,
// including a close of an id that is not registered at that moment.
TEST(Registry, ConcurrentRegistrationsClosesAndLookups) {
  auto server = New(TestConfig(), "test");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Four operations and five ids have no common factor, so each thread goes through all 20
        // pairs in any 20 steps in a row. The thread number shifts the ids, so threads at the same
        // step mix on different ones.
        const std::string id = "t" + std::to_string((t + i) % 5);
        const std::string base = "/internal/agent/transfers/" + id;
        int status = 0;
        switch (i % 4) {
          case 0:
            status = Serve(*server, "POST", base + "/descriptor",
                           "{\"size\":" + std::to_string(i) + ",\"nbd_uri\":\"nbd://x\"}")
                         .status;
            break;
          case 1:
            status = Serve(*server, "POST", base + "/close").status;
            break;
          case 2: {
            Recorder r = Serve(*server, "GET", "/ovirt-engine/api/images/" + id + "/extents");
            // A 404 is a correct answer here, because another thread may just have closed the id.
            status = r.status == 404 ? 200 : r.status;
            break;
          }
          default:
            status = Serve(*server, "GET", "/internal/agent/health").status;
        }
        if (status != 200) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Follows one transfer through a cached session, a dead one and a failed dial. The rule under test
// is that a request reporting an old session's failure must not take down the newer session others
// already use.
TEST(Registry, DiscardLeavesANewerSessionAlone) {
  testing::Nbdkit nbd({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  auto registered = std::make_shared<TransferDescriptor>();
  registered->TransferID = "t1";
  registered->NBDURI = nbd.Uri();
  ASSERT_FALSE(server->Registry().Register(registered));
  // Copied after Register, which wrote the registration number into the descriptor. getSession
  // compares that number and would answer a copy made earlier with ErrTransferClosed.
  TransferDescriptor desc = *registered;
  SessionRef first;
  ASSERT_FALSE(server->Registry().getSession(desc, &first));
  SessionRef again;
  ASSERT_FALSE(server->Registry().getSession(desc, &again));
  EXPECT_EQ(first, again);  // cached: one dial

  // Abort does not touch the registry: the dead session is still in the map, and getSession passes
  // over it because it is no longer alive.
  first->Abort();  // dies: the next request dials a new one
  SessionRef second;
  ASSERT_FALSE(server->Registry().getSession(desc, &second));
  EXPECT_NE(first, second);
  server->Registry().discardSession("t1", first);  // no longer the cached one: nothing happens
  EXPECT_TRUE(second->Alive());
  SessionRef third;
  ASSERT_FALSE(server->Registry().getSession(desc, &third));
  EXPECT_EQ(third, second);

  server->Registry().discardSession("t1", second);  // the cached one: removed and aborted
  EXPECT_FALSE(second->Alive());
  // Position 1 is right after the opening brace, so the field must come first in the JSON. The
  // figure is 0 although t1 is still registered, so it follows the cached sessions and not the
  // descriptors.
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":0"),
            1u);

  // A failed re-dial keeps the dead session cached (still counted) and returns the
  // dial's error unchanged.
  ASSERT_FALSE(server->Registry().getSession(desc, &third));
  third->Abort();
  // Changes the URI in this copy alone. The registration number still matches, so getSession
  // accepts the copy and dials the address it carries.
  desc.NBDURI = "nbd+unix:///?socket=/nonexistent";
  SessionRef none;
  base::Error err = server->Registry().getSession(desc, &none);
  EXPECT_EQ(err.Text().rfind("nbd_connect_uri failed uri=\"nbd+unix:///?socket=/nonexistent\"", 0),
            0u)
      << err.Text();
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":1"),
            1u);
}

// Holds one transfer in a dial that gets no answer, then shows that health, a registration,
// another transfer's download and the close of the stuck transfer all go on. It would fail if the
// registry kept its lock across a dial.
TEST(Registry, ADialToASilentServerHoldsUpOnlyItsOwnTransfer) {
  nbd::testing::SilentServer silent;
  ASSERT_TRUE(silent.Ok());
  testing::Nbdkit other({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "stuck", "download", silent.Uri());
  RegisterTransfer(*server, "other", "download", other.Uri());

  // Three requests of the stuck transfer: one dial, the others wait for its outcome.
  std::vector<std::future<Recorder>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::async(std::launch::async, [&] { return Get(*server, "stuck", ""); }));
  }
  // Makes sure that the dial is really under way. Without this wait the checks below could pass
  // before any request was stuck.
  ASSERT_TRUE(testing::WaitFor([&] { return silent.Accepted() == 1; }));

  EXPECT_TRUE(FinishesWithin(
      kOneSecond, [&] { EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").status, 200); }));
  // "x" is no usable address, but registering does not dial, so it is accepted.
  EXPECT_TRUE(
      FinishesWithin(kOneSecond, [&] { RegisterTransfer(*server, "third", "upload", "x"); }));
  EXPECT_TRUE(FinishesWithin(kOneSecond, [&] {
    Recorder r = Get(*server, "other", "bytes=0-4095");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body.size(), 4096u);
  }));
  EXPECT_TRUE(FinishesWithin(kCloseBound, [&] {
    EXPECT_EQ(Serve(*server, "POST", "/internal/agent/transfers/stuck/close").status, 200);
  }));
  // The close cancelled the dial: every waiting request ends with the closed-transfer
  // error, and only one connection was ever made.
  for (auto& f : stuck) {
    // Bounds how soon the cancelled dial must let its requests go.
    ASSERT_EQ(f.wait_for(kOneSecond), std::future_status::ready);
    Recorder r = f.get();
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "transfer was closed during the request");
  }
  // Still one: the three requests shared the dial, and none tried again after the close.
  EXPECT_EQ(silent.Accepted(), 1);
}

// Each round lets four clients upload while a close arrives at a random moment. It then checks
// both halves of the promise: what was answered 200 is flushed when the close answers, and the
// server sees no connect or write afterwards. Four clients with 16 bodies of 1 MiB fill the 64 MiB
// export exactly, without overlap.
TEST(Registry, PutsRacingACloseAreOnDiskWhenItAnswersAndNothingFollows) {
  constexpr int kRounds = 12;
  constexpr int kClients = 4;
  constexpr int kPutsEach = 16;
  constexpr int64_t kBody = int64_t{1} << 20;
  // The fixed seed repeats the same delays in each run, though the threads' own timing still
  // varies.
  std::mt19937 random(20261216);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    const std::string logPath = dir.Path() + "/nbd.log";
    testing::Nbdkit nbd({"--filter=log", "memory", "size=64M", "logfile=" + logPath});
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "u", "upload", nbd.Uri());
    std::vector<std::vector<int>> answers(kClients);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        for (int i = 0; i < kPutsEach; ++i) {
          // Each PUT has its own place: client 1's third one starts at 18 MiB. The offset also
          // seeds the bytes, so they can be made again for the comparison.
          const int64_t at = (k * kPutsEach + i) * kBody;
          answers[k].push_back(
              Put(*server, "u", at, testing::SeededBytes(kBody, static_cast<uint32_t>(at))).status);
          answered++;
          // The transfer is gone, so further PUTs would add nothing. A 409 does not stop the loop.
          // Each client writes only its own list, which is read after the join and so needs no
          // lock.
          if (answers[k].back() == 404) break;
        }
      });
    }
    // The close comes at a random moment after a few PUTs were answered, whatever the
    // machine's pace: most PUTs are then somewhere in their body.
    const int before = std::uniform_int_distribution<int>(0, 8)(random);
    ASSERT_TRUE(testing::WaitFor([&] { return answered.load() >= before; }));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
    Recorder closed = Close(*server, "u");
    // Read before the clients are joined, because the close answers for the state of the disk at
    // this very moment.
    const std::string atClose = ReadAll(logPath);
    for (std::thread& t : clients) t.join();
    // Leaves time for a stray write to show up in the log. The log only grows, so cutting off its
    // earlier length leaves what came after the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string after = ReadAll(logPath).substr(atClose.size());

    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_THAT(UnflushedConnections(atClose), ::testing::IsEmpty()) << atClose;
    EXPECT_EQ(after.find(" Connect "), std::string::npos) << after;
    EXPECT_EQ(after.find(" Write "), std::string::npos) << after;
    EXPECT_FALSE(server->Registry().SessionOpen("u"));
    EXPECT_EQ(server->Registry().Count().sessions, 0);

    // What was answered 200 is on the image, whatever came after.
    RegisterTransfer(*server, "check", "download", nbd.Uri(), 64 << 20);
    // Reads back through a new transfer on the same nbdkit, whose memory image outlives the closed
    // connection.
    for (int k = 0; k < kClients; ++k) {
      for (size_t i = 0; i < answers[k].size(); ++i) {
        const int status = answers[k][i];
        // A PUT that the close overtook gets 409, and one that came after it gets 404. Neither
        // promises anything about the image.
        EXPECT_TRUE(status == 200 || status == 404 || status == 409) << status;
        if (status != 200) continue;
        const int64_t at = (k * kPutsEach + static_cast<int64_t>(i)) * kBody;
        Recorder r = Get(*server, "check",
                         "bytes=" + std::to_string(at) + "-" + std::to_string(at + kBody - 1));
        const std::string want = testing::SeededBytes(kBody, static_cast<uint32_t>(at));
        // Compares up to the shorter of the two, so a short or failed answer still gives a
        // position for the message below.
        const auto differ = std::mismatch(want.begin(), want.end(), r.body.begin(), r.body.end());
        EXPECT_TRUE(r.body == want)
            << "the PUT at " << at << " answered 200 and is not on the "
            << "image: read " << r.status << " of " << r.body.size()
            << " bytes, first difference at " << (differ.first - want.begin());
      }
    }
  }
}

// An eval-plugin export of zeros whose writes and flushes fail while the file `broken`
// exists, with `flushDelay` before each flush.
std::vector<std::string> SwitchedServer(const std::string& broken, const std::string& flushDelay) {
  // A piece of shell that ends the call with an error while the file exists and falls through
  // otherwise. Creating or removing the file switches the failure without a restart of the server.
  const std::string fail = "test -e " + broken + " && { echo 'EIO switched off' >&2; exit 1; }; ";
  // The flush sleeps before it looks for the file, so a file created during the delay still makes
  // it fail. The write has to read its input to the end even though the data is thrown away.
  return {"eval",
          "get_size=echo 16777216",
          "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none",
          "can_write=exit 0",
          "pwrite=" + fail + "cat >/dev/null",
          "can_flush=exit 0",
          "flush=sleep " + flushDelay + "; " + fail + "exit 0"};
}

// Covers three ways a write can be left without a flush when the close comes: its connection was
// dropped earlier, the close's own flush fails, or a refused request ends the connection although
// the server still works.
TEST(Registry, ACloseAnswersForWritesItCouldNotFlush) {
  const std::string kPrefix = "close transfer u: flush failed: ";
  testing::TempDir dir;
  const std::string broken = dir.Path() + "/broken";
  const std::string body(4096, 'x');

  {
    SCOPED_TRACE("a write and the flush before its connection is dropped both fail");
    testing::Nbdkit nbd(SwitchedServer(broken, "0"));
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "u", "upload", nbd.Uri());
    ASSERT_EQ(Put(*server, "u", 0, body).status, 200);
    { std::ofstream touch(broken); }
    // This write fails, and so does the flush attempted before the connection is dropped. The
    // first PUT, already answered 200, is now on no connection that could still flush it.
    EXPECT_EQ(Put(*server, "u", 4096, body).status, 502);
    // The server works again, yet the close must still fail: the loss was recorded for the
    // transfer when its connection went, and a later success cannot undo it.
    std::remove(broken.c_str());
    Recorder closed = Close(*server, "u");
    EXPECT_EQ(closed.status, 502);
    EXPECT_THAT(closed.body, ::testing::StartsWith(kPrefix + "nbd_flush failed"));
  }
  {
    SCOPED_TRACE("a flush that fails: a close waiting for it, and one after, answer the same");
    testing::Nbdkit nbd(SwitchedServer(broken, "1"));
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "u", "upload", nbd.Uri());
    ASSERT_EQ(Put(*server, "u", 0, body).status, 200);
    { std::ofstream touch(broken); }
    auto first = std::async(std::launch::async, [&] { return Close(*server, "u"); });
    // The flush takes a second, so the first close is still in it here. The second one finds it
    // running and waits for its result instead of answering for a transfer that is already
    // forgotten.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Recorder second = Close(*server, "u");
    Recorder firstAnswer = first.get();
    EXPECT_EQ(firstAnswer.status, 502);
    EXPECT_THAT(firstAnswer.body, ::testing::StartsWith(kPrefix + "nbd_flush failed"));
    EXPECT_EQ(second.status, 502);
    EXPECT_EQ(second.body, firstAnswer.body);
    // By now the first close has ended. Its error was kept, so a client that retries does not
    // mistake the forgotten transfer for a good one.
    Recorder third = Close(*server, "u");
    EXPECT_EQ(third.status, 502);
    EXPECT_EQ(third.body, firstAnswer.body);
    // Registered again, the id starts afresh.
    std::remove(broken.c_str());
    RegisterTransfer(*server, "u", "upload", nbd.Uri());
    EXPECT_EQ(Close(*server, "u").status, 200);
  }
  {
    SCOPED_TRACE("a zero refused before it reached the server: the writes are flushed");
    const std::string logPath = dir.Path() + "/zero.log";
    testing::Nbdkit nbd({"--filter=log", "memory", "size=1M", "logfile=" + logPath});
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "u", "upload", nbd.Uri());
    ASSERT_EQ(Put(*server, "u", 0, body).status, 200);
    // 1048576 is the end of the 1 MiB export, so the whole range lies outside it.
    EXPECT_EQ(Serve(*server, "PATCH", "/ovirt-engine/api/images/u",
                    "{\"op\":\"zero\",\"offset\":1048576,\"size\":4096}")
                  .status,
              502);
    const std::string log = ReadAll(logPath);
    EXPECT_THAT(UnflushedConnections(log), ::testing::IsEmpty()) << log;
    // Shows that a flush finished before any close was asked for, and that the log was not simply
    // empty.
    EXPECT_NE(log.find("...Flush"), std::string::npos) << log;
    EXPECT_EQ(Close(*server, "u").status, 200);
  }
}

TEST(Registry, EveryConnectionOfATransferIsAccountedForBeforeItsCloseAnswers) {
  // The first connection's write fails; the flush before its drop takes two seconds and
  // fails. Meanwhile a second connection is dialled and cached, and the transfer is
  // closed (or the agent stops, or the id is registered with another nbd_uri).
  const std::string kFlushFailure = "nbd_flush failed: ";
  for (const char* how : {"close", "stop", "re-registration"}) {
    SCOPED_TRACE(how);
    Switches sw;
    testing::Nbdkit nbd(ControlledServer(sw, sw.Path("nbd.log")));
    testing::Nbdkit elsewhere({"memory", "size=16M"});
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "u", "upload", nbd.Uri(), 16 << 20);
    ASSERT_EQ(Put(*server, "u", 0, std::string(1 << 20, 'a')).status, 200);
    sw.On("flush-slow", "2");
    sw.On("flush-fails");
    std::future<Recorder> failing;
    std::future<void> registering;
    if (std::string(how) == "re-registration") {
      registering = std::async(std::launch::async, [&] {
        RegisterTransfer(*server, "u", "upload", elsewhere.Uri(), 16 << 20);
      });
    } else {
      sw.On("write-fails");
      failing = std::async(std::launch::async,
                           [&] { return Put(*server, "u", 1 << 20, std::string(4096, 'b')); });
      ASSERT_TRUE(testing::WaitFor([&] { return !server->Registry().SessionOpen("u"); }));
      SessionRef second;  // a request of the transfer dials anew while the first is dropped
      ASSERT_FALSE(
          server->Registry().getSession(*server->Registry().descriptorForTransfer("u"), &second));
      EXPECT_TRUE(second->Alive());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow flush has begun

    if (std::string(how) == "stop") {
      std::vector<Registry::Commit> commits = server->Registry().CommitAll();
      ASSERT_EQ(commits.size(), 1u);
      EXPECT_EQ(commits[0].transferID, "u");
      EXPECT_THAT(commits[0].err.Text(), ::testing::StartsWith(kFlushFailure));
    } else {
      Recorder closed = Close(*server, "u");
      EXPECT_EQ(closed.status, 502);
      EXPECT_THAT(closed.body,
                  ::testing::StartsWith("close transfer u: flush failed: " + kFlushFailure));
      Recorder again = Close(*server, "u");
      EXPECT_EQ(again.status, 502);
      EXPECT_EQ(again.body, closed.body);
    }
    const std::string atAnswer = ReadAll(sw.Path("nbd.log"));
    if (failing.valid()) {
      EXPECT_NE(failing.get().status, 200);
    }
    if (registering.valid()) registering.get();
    EXPECT_EQ(server->Registry().Count().sessions, 0);
    // Nothing of the transfer reaches its server once the answer is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string after = ReadAll(sw.Path("nbd.log")).substr(atAnswer.size());
    for (const char* call : {" Connect ", " Write ", " Flush "}) {
      EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr(call))) << after;
    }
  }
}

TEST(Registry, AFailedFlushIsFinalForItsTransfer) {
  Switches sw;
  const std::string logPath = sw.Path("nbd.log");
  testing::Nbdkit nbd(ControlledServer(sw, logPath));
  auto server = New(OneConnection(), "test");
  RegisterTransfer(*server, "u", "upload", nbd.Uri(), 16 << 20);
  ASSERT_EQ(Put(*server, "u", 0, "twelve bytes").status, 200);

  // The zero's flush fails once; its connection gets no second flush before it goes.
  sw.On("flush-fails-once");
  Recorder zero = Patch(*server, "u", R"({"op":"zero","offset":1048576,"size":4096})");
  EXPECT_EQ(zero.status, 502);
  EXPECT_THAT(zero.body, ::testing::StartsWith("nbd_flush failed: "));
  EXPECT_THAT(zero.body, ::testing::EndsWith("(errno=5 input/output error)"));
  EXPECT_EQ(CountOf(ReadAll(logPath), "connection=1 Flush "), 1) << ReadAll(logPath);

  // A flush on a fresh connection succeeds (and covers every connection's writes), but
  // the failure stands: the PATCH flush and every close until the next registration
  // say so.
  Recorder flush = Patch(*server, "u", R"({"op":"flush"})");
  EXPECT_EQ(flush.status, 502);
  EXPECT_EQ(flush.body, zero.body);
  EXPECT_THAT(ReadAll(logPath), ::testing::HasSubstr("connection=2 ...Flush"));
  for (int i = 0; i < 2; ++i) {
    Recorder closed = Close(*server, "u");
    EXPECT_EQ(closed.status, 502);
    EXPECT_EQ(closed.body, "close transfer u: flush failed: " + zero.body);
  }
  RegisterTransfer(*server, "u", "upload", nbd.Uri(), 16 << 20);
  EXPECT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);
  EXPECT_EQ(Close(*server, "u").status, 200);
}

TEST(Registry, AServerWithoutFlushIsTakenAsDurableWhenItAnswers) {
  // No flush callback: the server offers no flush. Zero, PATCH flush and close agree.
  testing::TempDir dir;
  const std::string logPath = dir.Path() + "/nbd.log";
  testing::Nbdkit nbd({"--filter=log", "eval", "logfile=" + logPath, "get_size=echo 1048576",
                       "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none",
                       "can_write=exit 0", "pwrite=cat >/dev/null", "can_zero=exit 0",
                       "zero=exit 0"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "u", "upload", nbd.Uri());
  EXPECT_EQ(Put(*server, "u", 0, std::string(4096, 'x')).status, 200);
  EXPECT_EQ(Patch(*server, "u", R"({"op":"zero","offset":8192,"size":4096})").status, 200);
  EXPECT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);
  EXPECT_EQ(Close(*server, "u").status, 200);
  const std::string log = ReadAll(logPath);
  EXPECT_THAT(log, ::testing::HasSubstr(" Zero "));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(" Flush "))) << log;
}

TEST(Registry, ADownloadOnADeadCachedConnectionDialsOnceMore) {
  // The transfer's NBD server restarts between two downloads: the cached connection is
  // dead, which only its next read finds out. The socket path is a link, moved to the
  // new server.
  testing::TempDir dir;
  const std::string link = dir.Path() + "/nbd.sock";
  auto socketOf = [](const testing::Nbdkit& n) {
    return n.Uri().substr(n.Uri().find("socket=") + 7);
  };
  auto first = std::make_unique<testing::Nbdkit>(std::vector<std::string>{"pattern", "size=1M"});
  ASSERT_EQ(::symlink(socketOf(*first).c_str(), link.c_str()), 0);
  auto server = New(OneConnection(), "test");
  RegisterTransfer(*server, "d", "download", "nbd+unix:///?socket=" + link);
  Recorder before = Get(*server, "d", "bytes=0-65535");
  ASSERT_EQ(before.status, 206);
  EXPECT_EQ(before.body, testing::PatternBytes(0, 65536));

  first->Kill();  // at once: a server with a client connected would wait for it to go
  first.reset();
  const std::string logPath = dir.Path() + "/second.log";
  testing::Nbdkit second({"--filter=log", "pattern", "size=1M", "logfile=" + logPath});
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(socketOf(second).c_str(), link.c_str()), 0);
  Recorder after = Get(*server, "d", "bytes=65536-131071");
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.headers.Get("Content-Range"), "bytes 65536-131071/1048576");
  EXPECT_TRUE(after.body == testing::PatternBytes(65536, 65536)) << after.body.size() << " bytes";
  EXPECT_EQ(CountOf(ReadAll(logPath), " Connect "), 1);
  server.reset();  // its connection goes before the server it leads to
}

TEST(Registry, ARangeBeyondTheExportIsAnErrorBeforeAnyHeader) {
  // Registered as 2 MiB, the export holds 1 MiB.
  testing::Nbdkit nbd({"pattern", "size=1M"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "d", "download", nbd.Uri(), 2 << 20);
  const std::string kBeyond =
      "range beyond the end of the image: the NBD export holds 1048576 bytes";
  struct Case {
    const char* range;
    int status;
  } cases[] = {
      {"bytes=0-4095", 206},
      {"bytes=1044480-1048575", 206},  // ends at the export's last byte
      {"bytes=1044480-1048576", 502},  // one byte past it
      {"bytes=1048576-1052671", 502},
      {"", 502},  // the whole registered size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder r = Get(*server, "d", c.range);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 502) {
      EXPECT_EQ(r.body, kBeyond);
      EXPECT_EQ(r.headers.Get("Content-Range"), "");
      EXPECT_EQ(r.headers.Get("Content-Disposition"), "");
    }
  }
  EXPECT_TRUE(server->Registry().SessionOpen("d")) << "the connection is fine";
}

TEST(Registry, ADownloadWhoseReadIsStuckClosesWithinItsBound) {
  std::string why;
  auto nbd = nbd::testing::Nbdkit::Start(
      {"-t", "1", "--filter=delay", "memory", "size=16M", "delay-read=100"}, &why);
  ASSERT_NE(nbd, nullptr) << why;
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "t1", "download", nbd->Uri());
  auto read = std::async(std::launch::async, [&] { return Get(*server, "t1", "bytes=0-4095"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing was written, so nothing needs a flush: the close cannot fail for one.
  Recorder closed;
  EXPECT_TRUE(FinishesWithin(kCloseBound, [&] { closed = Close(*server, "t1"); }));
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(Get(*server, "t1", "").body, "transfer descriptor not found");
  EXPECT_EQ(server->Registry().Count().sessions, 0);
  // The stuck read ended before any byte went out: no 206 without its bytes.
  Recorder r = read.get();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "transfer was closed during the request");
  nbd->Kill();
}

// Moves a transfer to another server while its first connection holds a write. The old server must
// have flushed and disconnected by the time the registration answers, or that write could be lost
// unnoticed.
TEST(Registry, RegisteringAnotherNbdUriCommitsTheOldConnectionFirst) {
  testing::TempDir dir;
  const std::string firstLog = dir.Path() + "/first.log";
  testing::Nbdkit first({"--filter=log", "memory", "size=1M", "logfile=" + firstLog});
  testing::Nbdkit second({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "u", "upload", first.Uri());
  ASSERT_EQ(Put(*server, "u", 0, std::string(4096, 'a')).status, 200);
  RegisterTransfer(*server, "u", "upload", first.Uri());  // the same URI: the session stays
  EXPECT_TRUE(server->Registry().SessionOpen("u"));

  RegisterTransfer(*server, "u", "upload", second.Uri());
  // Needs no wait: Register commits the old session before it returns.
  const std::string log = ReadAll(firstLog);
  EXPECT_THAT(UnflushedConnections(log), ::testing::IsEmpty()) << log;
  EXPECT_NE(log.find(" Disconnect "), std::string::npos) << log;
  EXPECT_FALSE(server->Registry().SessionOpen("u"));

  // Later writes go to the new URI, and the old server hears nothing more.
  ASSERT_EQ(Put(*server, "u", 0, std::string(4096, 'b')).status, 200);
  RegisterTransfer(*server, "check", "download", second.Uri());
  EXPECT_EQ(Get(*server, "check", "bytes=0-4095").body, std::string(4096, 'b'));
  EXPECT_EQ(Close(*server, "u").status, 200);
  // The whole log is unchanged, so the old server saw not even a new connection.
  EXPECT_EQ(ReadAll(firstLog), log);
}

TEST(Registry, TheDataBudgetTurnsAwayWhatItCannotHold) {
  // One 48 KiB read that takes two seconds holds most of a 64 KiB budget.
  std::string why;
  auto nbd = nbd::testing::Nbdkit::Start(
      {"-t", "1", "--filter=delay", "memory", "size=1M", "delay-read=2"}, &why);
  ASSERT_NE(nbd, nullptr) << why;
  Config cfg = TestConfig();
  // The slow read takes 49152 bytes. Another 32768 would make 81920, over the 65536 allowed, while
  // 32768 alone fits once the first is given back.
  cfg.dataBudgetBytes = 65536;
  auto server = New(cfg, "test");
  RegisterTransfer(*server, "t1", "download", nbd->Uri());
  SessionRef session;  // dialled before the clock matters
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &session));
  auto slow = std::async(std::launch::async, [&] { return Get(*server, "t1", "bytes=0-49151"); });
  // Long enough for the slow read to take its share, and well inside its two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Recorder busy = Get(*server, "t1", "bytes=0-32767");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too much data in flight; retry later");
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  // Also waits for the slow read to end, which the next request depends on.
  EXPECT_EQ(slow.get().status, 206);
  // Given back: the same request fits now.
  EXPECT_EQ(Get(*server, "t1", "bytes=0-32767").status, 206);
}

TEST(Registry, ADownloadStuckAtItsServerHoldsNoOtherDownloadBack) {
  // Only one download reads at full pace at a time, and the first one's read takes two
  // seconds: the second download, of another transfer, is answered long before that.
  std::string why;
  auto stuck = nbd::testing::Nbdkit::Start(
      {"-t", "1", "--filter=delay", "memory", "size=1M", "delay-read=2"}, &why);
  ASSERT_NE(stuck, nullptr) << why;
  testing::Nbdkit fine({"pattern", "size=1M"});
  Config cfg = TestConfig();
  cfg.downloadsAtOnce = 1;
  auto server = New(cfg, "test");
  RegisterTransfer(*server, "t1", "download", stuck->Uri());
  RegisterTransfer(*server, "t2", "download", fine.Uri());
  for (const char* id : {"t1", "t2"}) {  // dialled before the clock matters
    SessionRef session;
    ASSERT_FALSE(
        server->Registry().getSession(*server->Registry().descriptorForTransfer(id), &session));
  }
  const auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] { return Get(*server, "t1", "bytes=0-4095"); });
  // Lets the stuck download start first and take the single place.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Recorder other = Get(*server, "t2", "bytes=0-4095");
  EXPECT_EQ(other.status, 206);
  EXPECT_EQ(other.body, testing::PatternBytes(0, 4096));
  // Waiting for the stuck read would take at least two seconds, so 1.5 seconds tells the two cases
  // apart. The time includes the pause of 100 ms above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(slow.get().status, 206);
}

TEST(Registry, AReadBufferThatCannotBeAllocatedEndsOnlyItsRequest) {
  testing::Nbdkit nbd({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "t1", "download", nbd.Uri());
  // Opens the session first, so that the failure set up below meets the read and not the dial.
  ASSERT_EQ(Get(*server, "t1", "bytes=0-4095").status, 206);
  SessionRef before;
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &before));

  nbd::DataBuffer::FailNextAllocations(1);
  Recorder r = Get(*server, "t1", "bytes=0-65535");
  // A clean 500 is possible because the buffer is asked for before the head is sent.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "cannot allocate read buffer: offset=0 length=65536");
  // The connection, shared by the transfer's other requests, is untouched.
  EXPECT_TRUE(before->Alive());
  SessionRef after;
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &after));
  // The same session object: it was neither dropped nor dialled again.
  EXPECT_EQ(after, before);
  // Only one allocation was told to fail, so the same request now succeeds.
  EXPECT_EQ(Get(*server, "t1", "bytes=0-65535").status, 206);
}

}  // namespace
}  // namespace vexlin::server
