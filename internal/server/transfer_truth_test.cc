// One transfer on several NBD connections, and every answer still true: flushes that
// answer for the whole transfer, writes of one range in the order they came, losses
// recorded only where acknowledged writes may be gone, and synchronous calls that the
// read loop cannot starve.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "internal/server/registry_test_support.h"
#include "testing/process.h"

namespace vexlin::server {
namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the tests' own helpers

// A 16 MiB disk kept in a file, served by nbdkit's eval plugin with its calls in the log
// filter's log, whose writes and flushes misbehave on cue (switch files in `sw`):
//   write-fails        every write and zero fails with EIO while it exists;
//   write-stall-once   the first write to find it removes it, then waits its seconds;
//   flush-slow-fails   the first flush to find it removes it, waits its seconds, fails;
//   read-stall         reads wait while it exists.
// `multiConn`: whether it promises that a flush on one connection covers them all.
std::vector<std::string> Disk(const Switches& sw, bool multiConn) {
  const std::string file = sw.Path("disk");
  std::ofstream(file).close();
  std::filesystem::resize_file(file, 16 << 20);
  const std::string fails = "{ echo 'EIO switched off' >&2; exit 1; }";
  const std::string stall = sw.Path("write-stall-once");
  const std::string slowFail = sw.Path("flush-slow-fails");
  std::vector<std::string> args = {
      "--filter=log",
      "eval",
      "logfile=" + sw.Path("nbd.log"),
      "thread_model=echo parallel",
      "get_size=echo 16777216",
      "can_write=exit 0",
      "can_flush=exit 0",
      "can_zero=exit 0",
      "pread=while test -e " + sw.Path("read-stall") + "; do sleep 0.1; done; dd if=" + file +
          " iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none",
      "pwrite=test -e " + sw.Path("write-fails") + " && " + fails + "; if s=$(cat " + stall +
          " 2>/dev/null) && rm " + stall + " 2>/dev/null; then sleep $s; fi; dd of=" + file +
          " oflag=seek_bytes conv=notrunc seek=$4 status=none",
      "zero=test -e " + sw.Path("write-fails") + " && " + fails + "; exit 0",
      "flush=if s=$(cat " + slowFail + " 2>/dev/null) && rm " + slowFail +
          " 2>/dev/null; then sleep $s; " + fails + "; fi; exit 0"};
  if (multiConn) args.push_back("can_multi_conn=exit 0");
  return args;
}

std::unique_ptr<testing::Nbdkit> StartDisk(const Switches& sw, bool multiConn) {
  return std::make_unique<testing::Nbdkit>(Disk(sw, multiConn));
}

Config WithConnections(int n) {
  Config cfg = TestConfig();
  cfg.nbdConnections = n;
  return cfg;
}

std::string Bytes(char c, size_t n = 4096) { return std::string(n, c); }

// The connections of the log that carried a write.
std::set<std::string> WritingConnections(const std::string& log) {
  std::set<std::string> out;
  std::smatch m;
  for (auto it = log.cbegin();
       std::regex_search(it, log.cend(), m, std::regex("(connection=[0-9]+) Write "));
       it = m.suffix().first) {
    out.insert(m[1]);
  }
  return out;
}

TEST(TransferTruth, AFlushAnswersForAConnectionOfTheTransferStillBeingDropped) {
  // A PUT's write fails; its connection is dropped, flushing first, and that flush takes
  // two seconds and then fails. A PATCH flush on a freshly dialled connection, whose own
  // flush succeeds at once, must not answer 200 meanwhile.
  Switches sw;
  auto nbd = StartDisk(sw, /*multiConn=*/true);
  auto server = New(OneConnection(), "test");
  RegisterTransfer(*server, "u", "upload", nbd->Uri(), 16 << 20);
  ASSERT_EQ(Put(*server, "u", 0, Bytes('a')).status, 200);
  sw.On("write-fails");
  sw.On("flush-slow-fails", "2");
  auto failing =
      std::async(std::launch::async, [&] { return Put(*server, "u", 4096, Bytes('b')); });
  ASSERT_TRUE(testing::WaitFor(
      [&] { return ReadAll(sw.Path("nbd.log")).find(" Flush ") != std::string::npos; }));
  sw.Off("write-fails");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Recorder flush = Patch(*server, "u", R"({"op":"flush"})");
  EXPECT_EQ(flush.status, 502) << flush.body;
  EXPECT_THAT(flush.body, ::testing::StartsWith("nbd_flush failed: "));
  EXPECT_THAT(flush.body, ::testing::EndsWith("(errno=5 input/output error)"));
  EXPECT_EQ(failing.get().status, 200) << "the PUT's retry on a fresh connection";
  Recorder closed = Close(*server, "u");
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(closed.body, "close transfer u: flush failed: " + flush.body);
}

TEST(TransferTruth, OverlappingWritesReachTheServerInTheOrderTheyCame) {
  // The first PUT's write stalls in the server; a second PUT of the same range comes
  // meanwhile. Whatever the server completes last is what the disk holds: it must be
  // the second PUT's bytes, and a flush after both must say so.
  for (int connections : {1, 4}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    Switches sw;
    auto nbd = StartDisk(sw, /*multiConn=*/true);
    auto server = New(WithConnections(connections), "test");
    RegisterTransfer(*server, "u", "upload", nbd->Uri(), 16 << 20);
    RegisterTransfer(*server, "d", "download", nbd->Uri(), 16 << 20);
    ASSERT_EQ(Put(*server, "u", 0, Bytes('0')).status, 200);  // the connections are up
    sw.On("write-stall-once", "2");
    auto first = std::async(std::launch::async, [&] { return Put(*server, "u", 0, Bytes('a')); });
    ASSERT_TRUE(
        testing::WaitFor([&] { return !std::filesystem::exists(sw.Path("write-stall-once")); }));
    auto second = std::async(std::launch::async, [&] { return Put(*server, "u", 0, Bytes('b')); });
    // A disjoint write is not held up by the stalled one.
    EXPECT_TRUE(FinishesWithin(
        kOneSecond, [&] { EXPECT_EQ(Put(*server, "u", 1 << 20, Bytes('c')).status, 200); }));
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);
    EXPECT_TRUE(Get(*server, "d", "bytes=0-4095").body == Bytes('b')) << "the first PUT's last";
    // A zero over the range comes after the write before it, too.
    sw.On("write-stall-once", "1");
    auto third = std::async(std::launch::async, [&] { return Put(*server, "u", 0, Bytes('e')); });
    ASSERT_TRUE(
        testing::WaitFor([&] { return !std::filesystem::exists(sw.Path("write-stall-once")); }));
    EXPECT_EQ(Patch(*server, "u", R"({"op":"zero","offset":0,"size":4096})").status, 200);
    EXPECT_EQ(third.get().status, 200);
    const std::string log = ReadAll(sw.Path("nbd.log"));
    EXPECT_GT(log.rfind(" Zero "), log.rfind("...Write ")) << log;
    EXPECT_EQ(Close(*server, "u").status, 200);
  }
}

TEST(TransferTruth, ARestartedServerBehindTheSameSocketLosesNothingAcknowledged) {
  // The NBD server restarts (its data kept) after every acknowledged write was flushed:
  // the dead cached connections fail the next PUT's first attempt, its retry succeeds on
  // a fresh one, and nothing is lost, so flushes and the close answer 200.
  testing::TempDir dir;
  const std::string disk = dir.Path() + "/disk";
  std::ofstream(disk).close();
  std::filesystem::resize_file(disk, 16 << 20);
  const std::string link = dir.Path() + "/nbd.sock";
  auto socketOf = [](const testing::Nbdkit& n) {
    return n.Uri().substr(n.Uri().find("socket=") + 7);
  };
  auto first = std::make_unique<testing::Nbdkit>(std::vector<std::string>{"file", disk});
  ASSERT_EQ(::symlink(socketOf(*first).c_str(), link.c_str()), 0);
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "u", "upload", "nbd+unix:///?socket=" + link, 16 << 20);
  RegisterTransfer(*server, "d", "download", "nbd+unix:///?socket=" + link, 16 << 20);
  ASSERT_EQ(Put(*server, "u", 0, Bytes('a')).status, 200);
  ASSERT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);

  first->Kill();
  first.reset();
  testing::Nbdkit second({"file", disk});
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(socketOf(second).c_str(), link.c_str()), 0);
  Recorder put = Put(*server, "u", 4096, Bytes('b'));
  EXPECT_EQ(put.status, 200) << put.body;
  Recorder flush = Patch(*server, "u", R"({"op":"flush"})");
  EXPECT_EQ(flush.status, 200) << flush.body;
  EXPECT_EQ(Get(*server, "d", "bytes=0-8191").body, Bytes('a') + Bytes('b'));
  Recorder closed = Close(*server, "u");
  EXPECT_EQ(closed.status, 200) << closed.body;
  server.reset();  // its connections go before the server they lead to
}

TEST(TransferTruth, WritesSpreadOverTheConnectionsAndOneFlushCoversThemAll) {
  Switches sw;
  auto nbd = StartDisk(sw, /*multiConn=*/true);
  auto server = New(WithConnections(4), "test");
  RegisterTransfer(*server, "u", "upload", nbd->Uri(), 16 << 20);
  RegisterTransfer(*server, "d", "download", nbd->Uri(), 16 << 20);
  // Four clients at once, each PUT on the connection fewest others use.
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&, k] {
      for (int i = 0; i < 4; ++i) {
        const int64_t at = (k * 4 + i) * (int64_t{1} << 20);
        if (Put(*server, "u", at, testing::SeededBytes(1 << 20, static_cast<uint32_t>(at)))
                .status != 200) {
          failed++;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  SessionRef session;
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("u"), &session));
  EXPECT_EQ(session->Connections(), 4u);
  const std::string before = ReadAll(sw.Path("nbd.log"));
  EXPECT_GE(WritingConnections(before).size(), 2u) << before;

  ASSERT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);
  const std::string log = ReadAll(sw.Path("nbd.log"));
  EXPECT_EQ(CountOf(log.substr(before.size()), " Flush "), 1) << "one flush for the transfer";
  EXPECT_THAT(UnflushedConnections(log), ::testing::IsEmpty()) << log;
  for (int64_t at = 0; at < (16 << 20); at += 1 << 20) {
    const std::string range =
        "bytes=" + std::to_string(at) + "-" + std::to_string(at + (1 << 20) - 1);
    EXPECT_TRUE(Get(*server, "d", range).body ==
                testing::SeededBytes(1 << 20, static_cast<uint32_t>(at)))
        << at;
  }
  EXPECT_EQ(Close(*server, "u").status, 200);
  EXPECT_EQ(CountOf(ReadAll(sw.Path("nbd.log")), " Disconnect "), 4);
}

TEST(TransferTruth, AServerWithoutMultiConnKeepsOneConnection) {
  Switches sw;
  auto nbd = StartDisk(sw, /*multiConn=*/false);
  auto server = New(WithConnections(4), "test");
  RegisterTransfer(*server, "u", "upload", nbd->Uri(), 16 << 20);
  std::vector<std::future<Recorder>> puts;
  for (int k = 0; k < 4; ++k) {
    puts.push_back(std::async(std::launch::async,
                              [&, k] { return Put(*server, "u", k << 20, Bytes('x', 1 << 20)); }));
  }
  for (auto& p : puts) EXPECT_EQ(p.get().status, 200);
  EXPECT_EQ(Patch(*server, "u", R"({"op":"flush"})").status, 200);
  const std::string log = ReadAll(sw.Path("nbd.log"));
  EXPECT_EQ(CountOf(log, " Connect "), 1) << log;
  EXPECT_THAT(UnflushedConnections(log, /*multiConn=*/false), ::testing::IsEmpty()) << log;
  EXPECT_EQ(Close(*server, "u").status, 200);
}

TEST(TransferTruth, ACrowdedServerGetsItsIdleConnectionsBack) {
  // qemu-nbd serves two clients at once and offers multi-conn: the first transfer takes
  // both. The second's dial waits at the server, until the first gives back the
  // connection it does not use; later transfers there dial one connection.
  testing::TempDir dir;
  const std::string disk = dir.Path() + "/disk.raw";
  ASSERT_EQ(testing::Run({"qemu-img", "create", "-q", "-f", "raw", disk, "16M"}), 0);
  const std::string sock = dir.Path() + "/qemu.sock";
  const pid_t qemu =
      testing::Spawn({"qemu-nbd", "-f", "raw", "-k", sock, "--persistent", "--shared=2", disk},
                     dir.Path() + "/qemu.log");
  struct Stopper {
    pid_t pid;
    ~Stopper() { testing::Stop(pid); }
  } stopper{qemu};
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(sock); }));
  const std::string uri = "nbd+unix:///?socket=" + sock;
  auto server = New(WithConnections(4), "test");
  RegisterTransfer(*server, "u", "upload", uri, 16 << 20);
  RegisterTransfer(*server, "d", "download", uri, 16 << 20);
  ASSERT_EQ(Put(*server, "u", 0, Bytes('u')).status, 200);
  EXPECT_EQ(server->Registry().ConnectionsOpen("u"), 2) << "what the server would take";

  Recorder got;
  EXPECT_TRUE(
      FinishesWithin(std::chrono::seconds(10), [&] { got = Get(*server, "d", "bytes=0-4095"); }));
  EXPECT_EQ(got.status, 206) << got.body;
  EXPECT_TRUE(got.body == Bytes('u')) << "the upload's connection was flushed before it went";
  EXPECT_EQ(server->Registry().ConnectionsOpen("u"), 1);
  EXPECT_EQ(server->Registry().ConnectionsOpen("d"), 1);
  EXPECT_EQ(Put(*server, "u", 4096, Bytes('v')).status, 200);
  EXPECT_EQ(Close(*server, "u").status, 200);
  EXPECT_EQ(Close(*server, "d").status, 200);
}

TEST(TransferTruth, SynchronousCallsAreNotStarvedByReadsStuckAtTheServer) {
  // Three downloads whose reads (four pieces each) the server does not answer keep the
  // connection's driver polling; the allocation answer and the close still get the
  // connection at once.
  Switches sw;
  auto nbd = StartDisk(sw, /*multiConn=*/true);
  auto server = New(OneConnection(), "test");
  RegisterTransfer(*server, "d", "download", nbd->Uri(), 16 << 20);
  ASSERT_EQ(Get(*server, "d", "bytes=0-4095").status, 206);  // the connection is up
  sw.On("read-stall");
  std::vector<std::future<Recorder>> stuck;
  for (int k = 0; k < 3; ++k) {
    stuck.push_back(std::async(std::launch::async, [&, k] {
      return Get(*server, "d",
                 "bytes=" + std::to_string(k << 20) + "-" + std::to_string((k << 20) + 4095));
    }));
  }
  ASSERT_TRUE(
      testing::WaitFor([&] { return CountOf(ReadAll(sw.Path("nbd.log")), " Read ") >= 4; }));
  Recorder extents;
  EXPECT_TRUE(FinishesWithin(kOneSecond, [&] {
    StringBody none("");
    http::Request r;
    r.method = "GET";
    r.path = "/ovirt-engine/api/images/d/extents";
    r.rawQuery = "context=allocation";
    r.target = r.path + "?" + r.rawQuery;
    r.proto = "HTTP/1.1";
    r.contentLength = 0;
    r.body = &none;
    server->Router().ServeHTTP(r, extents);
  }));
  EXPECT_EQ(extents.status, 200) << extents.body;
  Recorder closed;
  EXPECT_TRUE(FinishesWithin(kCloseBound, [&] { closed = Close(*server, "d"); }));
  EXPECT_EQ(closed.status, 200) << closed.body;
  for (auto& r : stuck) EXPECT_EQ(r.get().status, 409);
  sw.Off("read-stall");
  nbd->Kill();  // reads it still runs would only sleep on
}

}  // namespace
}  // namespace vexlin::server
