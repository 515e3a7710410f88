// One misbehaving peer stalls its own request only. With a client that never reads, an
// NBD read that never completes, or an NBD server that never answers the handshake,
// the agent's health, registrations and other transfers answer within a second, the
// peer's own transfer closes within five seconds (also while an upload's body is still
// on its way), and stop still ends the process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "testing/nbdkit_fixture.h"
#include "tests/harness.h"

namespace vexlin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw HTTP/1.1 request on a socket whose receive buffer is 4 KiB, never read from.
// The socket stays open until the object goes.
class StalledClient {
 public:
  StalledClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~StalledClient() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// How long `fn` took, or a value above `limit` when it did not finish within it (its
// thread is then left to end on its own, which the agent's stop makes happen).
std::chrono::milliseconds Timed(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  const Clock::time_point start = Clock::now();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return limit + 1ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(Isolation, OneMisbehavingPeerStallsOnlyItsOwnRequest) {
  constexpr int64_t kSize = 64 << 20;
  struct Case {
    const char* name;
    std::function<std::string()> uri;  // the misbehaving transfer's NBD URI
    bool sameTransferServes;           // another request of that transfer is answered
  };
  std::unique_ptr<Nbdkit> pattern;
  std::unique_ptr<nbd::testing::Nbdkit> stuck;
  std::unique_ptr<nbd::testing::SilentServer> silent;
  const Case cases[] = {
      {"a client that never reads its 8 MiB",
       [&] {
         pattern = std::make_unique<Nbdkit>(
             std::vector<std::string>{"pattern", "size=" + std::to_string(kSize)});
         return pattern->Uri();
       },
       true},
      {"an NBD read that never completes",
       [&] {
         std::string why;
         stuck = nbd::testing::Nbdkit::Start(
             {"-t", "1", "--filter=delay", "memory", "size=64M", "delay-read=100"}, &why);
         return stuck ? stuck->Uri() : why;
       },
       false},
      {"an NBD server that never answers the handshake",
       [&] {
         silent = std::make_unique<nbd::testing::SilentServer>();
         return silent->Uri();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nbdkit other({"pattern", "size=1M"});
    Agent agent({});
    const std::string uri = c.uri();
    ASSERT_EQ(Register(agent, "mine", TransferJSON("download", kSize, uri)), 200);
    ASSERT_EQ(Register(agent, "other", TransferJSON("download", 1 << 20, other.Uri())), 200);
    StalledClient stalled(agent.Port(),
                          "GET /ovirt-engine/api/images/mine HTTP/1.1\r\nHost: x\r\n"
                          "Range: bytes=0-8388607\r\n\r\n");
    ASSERT_TRUE(stalled.Ok());
    std::this_thread::sleep_for(500ms);  // the 8 MiB are read, or stuck at the server

    const std::string images = agent.Base() + "/ovirt-engine/api/images/";
    RequestOptions range;
    range.headers = {"Range: bytes=4096-8191"};
    EXPECT_LT(Timed(1000ms,
                    [&] {
                      RequestOptions admin;
                      admin.headers = {AdminHeader()};
                      EXPECT_EQ(
                          Request("GET", agent.Base() + "/internal/agent/health", "", admin).status,
                          200);
                    }),
              1000ms);
    EXPECT_LT(
        Timed(1000ms,
              [&] { EXPECT_EQ(Register(agent, "new", TransferJSON("upload", 1, "x")), 200); }),
        1000ms);
    EXPECT_LT(Timed(1000ms,
                    [&] {
                      Response r = Request("GET", images + "other", "", range);
                      EXPECT_EQ(r.status, 206);
                      EXPECT_EQ(r.body, PatternBytes(4096, 4096));
                    }),
              1000ms);
    if (c.sameTransferServes) {
      EXPECT_LT(Timed(1000ms,
                      [&] {
                        EXPECT_EQ(Request("GET", images + "mine", "", range).body,
                                  PatternBytes(4096, 4096));
                      }),
                1000ms);
    }
    // Nothing was written, so the close has nothing to flush and nothing to fail for.
    EXPECT_LT(Timed(5000ms,
                    [&] {
                      EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/mine/close").status,
                                200);
                    }),
              5000ms);
    if (stuck) stuck->Kill();
  }
}

// A client that sends its body slowly holds up no close of its transfer: nothing of the
// upload holds the transfer's NBD connection while it waits for the next bytes, even
// with pieces of the body already written. The close commits what was written before
// it; the upload, caught in the middle, is refused and nothing of it follows.
TEST(Isolation, AnUploadStillArrivingHoldsUpNoClose) {
  Nbdkit nbd({"memory", "size=8M"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 8 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 8 << 20, nbd.Uri())), 200);
  const std::string images = agent.Base() + "/ovirt-engine/api/images/";
  constexpr size_t kMiB = 1 << 20;
  const std::string body = PatternBytes(kMiB, 4 * kMiB);
  RequestOptions firstPieces;
  firstPieces.headers = {"Range: bytes=0-2097151"};
  Response r = StagedPut(
      images + "u", body,
      {{2 * kMiB + kMiB / 2, [&] {
          EXPECT_TRUE(WaitFor([&] {
            return Request("GET", images + "d", "", firstPieces).body == body.substr(0, 2 * kMiB);
          }));
          EXPECT_LT(Timed(5000ms,
                          [&] {
                            EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/u/close").status,
                                      200);
                          }),
                    5000ms);
        }}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "transfer was closed during the request");
  EXPECT_TRUE(
      agent.WaitForLog("upload failed transfer=u offset=0 length=4194304 attempt=1: "
                       "nbd session is closed"));
  EXPECT_EQ(agent.Log().find("attempt=2"), std::string::npos) << "the upload was tried again";
  RequestOptions rest;
  rest.headers = {"Range: bytes=2097152-4194303"};
  EXPECT_EQ(Request("GET", images + "d", "", rest).body, std::string(2 * kMiB, '\0'))
      << "bytes of the upload reached the image after its transfer was closed";
}

TEST(Isolation, StopEndsTheProcessWhileAReadIsStuckAtTheServer) {
  std::string why;
  auto stuck = nbd::testing::Nbdkit::Start(
      {"-t", "1", "--filter=delay", "memory", "size=16M", "delay-read=100"}, &why);
  ASSERT_NE(stuck, nullptr) << why;
  Agent agent({});
  ASSERT_EQ(Register(agent, "t1", TransferJSON("download", 16 << 20, stuck->Uri())), 200);
  StalledClient reader(agent.Port(),
                       "GET /ovirt-engine/api/images/t1 HTTP/1.1\r\nHost: x\r\n"
                       "Range: bytes=0-4095\r\n\r\n");
  ASSERT_TRUE(reader.Ok());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(AdminPost(agent, "/internal/agent/stop").status, 200);
  // The 200 ms pause, the server's close, and at most the close bound for the stuck
  // session; the process exits as soon as the stop sequence is done.
  EXPECT_EQ(agent.Wait(6s), 1);
  stuck->Kill();
}

}  // namespace
}  // namespace vexlin::testing
