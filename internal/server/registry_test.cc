// The registry and session cache driven directly, many requests at once.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "internal/nbd/data_buffer.h"
#include "internal/nbd/nbdkit_fixture.h"
#include "internal/nbd/test_io.h"
#include "internal/server/server.h"
#include "testing/bytes.h"
#include "tests/harness.h"

namespace vexlin::server {
namespace {

class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  http::BodyRead Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return {take, pos_ == data_.size(), {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(const char* d, size_t n) override {
    if (status == 0) status = 200;
    body.append(d, n);
    return {};
  }
  bool HeadSent() const override { return status != 0; }
  int Status() const override { return status; }
  http::Headers headers;
  int status = 0;
  std::string body;
};

Recorder Serve(Server& s, const std::string& method, const std::string& path,
               const std::string& body = "") {
  StringBody reader(body);
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.proto = "HTTP/1.1";
  r.header.Add("X-Vexlin-Admin-Token", "t");
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = &reader;
  Recorder w;
  s.Router().ServeHTTP(r, w);
  return w;
}

Config TestConfig() {
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.AdminToken = "t";
  cfg.PlainHTTP = true;
  return cfg;
}

TEST(Registry, ConcurrentRegistrationsClosesAndLookups) {
  auto server = New(TestConfig(), "test");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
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

TEST(Registry, DiscardLeavesANewerSessionAlone) {
  testing::Nbdkit nbd({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  TransferDescriptor desc;
  desc.TransferID = "t1";
  desc.NBDURI = nbd.Uri();
  SessionRef first;
  ASSERT_FALSE(server->Registry().getSession(desc, &first));
  SessionRef again;
  ASSERT_FALSE(server->Registry().getSession(desc, &again));
  EXPECT_EQ(first, again);  // cached: one dial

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
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":0"),
            1u);

  // A failed re-dial keeps the dead session cached (still counted) and returns the
  // dial's error unchanged.
  ASSERT_FALSE(server->Registry().getSession(desc, &third));
  third->Abort();
  desc.NBDURI = "nbd+unix:///?socket=/nonexistent";
  SessionRef none;
  base::Error err = server->Registry().getSession(desc, &none);
  EXPECT_EQ(err.Text().rfind("nbd_connect_uri failed uri=\"nbd+unix:///?socket=/nonexistent\"", 0),
            0u)
      << err.Text();
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":1"),
            1u);
}

// Registers `id` for `direction` at `uri` through the admin route.
void RegisterTransfer(Server& server, const std::string& id, const std::string& direction,
                      const std::string& uri) {
  Recorder r =
      Serve(server, "POST", "/internal/agent/transfers/" + id + "/descriptor",
            "{\"direction\":\"" + direction + "\",\"size\":1048576,\"nbd_uri\":\"" + uri + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
}

Recorder Get(Server& server, const std::string& id, const std::string& range) {
  StringBody reader("");
  http::Request r;
  r.method = "GET";
  r.path = "/ovirt-engine/api/images/" + id;
  r.target = r.path;
  r.proto = "HTTP/1.1";
  r.header.Add("Range", range);
  r.contentLength = 0;
  r.body = &reader;
  Recorder w;
  server.Router().ServeHTTP(r, w);
  return w;
}

// Runs `fn` on a thread of its own and says whether it finished within `limit`.
template <typename Fn>
bool FinishesWithin(std::chrono::milliseconds limit, Fn fn) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(limit) == std::future_status::ready;
}

constexpr auto kOneSecond = std::chrono::milliseconds(1000);
constexpr auto kCloseBound = std::chrono::milliseconds(5000);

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
  ASSERT_TRUE(testing::WaitFor([&] { return silent.Accepted() == 1; }));

  EXPECT_TRUE(FinishesWithin(
      kOneSecond, [&] { EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").status, 200); }));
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
  // The close cancelled the dial: every waiting request ends with the closed-session
  // error, and only one connection was ever made.
  for (auto& f : stuck) {
    ASSERT_EQ(f.wait_for(kOneSecond), std::future_status::ready);
    Recorder r = f.get();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "nbd session is closed");
  }
  EXPECT_EQ(silent.Accepted(), 1);
}

TEST(Registry, CloseReportsAFlushThatFailedOrCouldNotRun) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    bool stuckRead;
    std::string want;  // the body's pattern after "close transfer t1: flush failed: "
  } cases[] = {
      {"the server refuses the flush", nbd::testing::FlushRefusingServer(), false,
       "nbd_flush failed: .*"},
      {"a read is stuck on the server",
       {"-t", "1", "--filter=delay", "memory", "size=16M", "delay-read=100"},
       true,
       "nbd connection dropped: requests in progress did not finish within 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto nbd = nbd::testing::Nbdkit::Start(c.server, &why);
    ASSERT_NE(nbd, nullptr) << why;
    auto server = New(TestConfig(), "test");
    RegisterTransfer(*server, "t1", "download", nbd->Uri());
    std::future<Recorder> read;
    if (c.stuckRead) {
      read = std::async(std::launch::async, [&] { return Get(*server, "t1", "bytes=0-4095"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      ASSERT_EQ(Get(*server, "t1", "bytes=0-4095").status, 206);
    }
    Recorder closed;
    EXPECT_TRUE(FinishesWithin(kCloseBound, [&] {
      closed = Serve(*server, "POST", "/internal/agent/transfers/t1/close");
    }));
    EXPECT_EQ(closed.status, 502);
    EXPECT_THAT(closed.body, ::testing::MatchesRegex("close transfer t1: flush failed: " + c.want));
    // Forgotten all the same.
    EXPECT_EQ(Get(*server, "t1", "").body, "transfer descriptor not found");
    EXPECT_NE(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":0"),
              std::string::npos);
    if (c.stuckRead) {
      Recorder r = read.get();
      EXPECT_EQ(r.status, 206);
      EXPECT_EQ(r.body, "") << "the stuck read ended without its bytes";
    }
    nbd->Kill();
  }
}

TEST(Registry, TheDataBudgetTurnsAwayWhatItCannotHold) {
  // One 48 KiB read that takes two seconds holds most of a 64 KiB budget.
  std::string why;
  auto nbd = nbd::testing::Nbdkit::Start(
      {"-t", "1", "--filter=delay", "memory", "size=1M", "delay-read=2"}, &why);
  ASSERT_NE(nbd, nullptr) << why;
  Config cfg = TestConfig();
  cfg.dataBudgetBytes = 65536;
  auto server = New(cfg, "test");
  RegisterTransfer(*server, "t1", "download", nbd->Uri());
  SessionRef session;  // dialled before the clock matters
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &session));
  auto slow = std::async(std::launch::async, [&] { return Get(*server, "t1", "bytes=0-49151"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Recorder busy = Get(*server, "t1", "bytes=0-32767");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too much data in flight; retry later");
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Recorder other = Get(*server, "t2", "bytes=0-4095");
  EXPECT_EQ(other.status, 206);
  EXPECT_EQ(other.body, testing::PatternBytes(0, 4096));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(slow.get().status, 206);
}

TEST(Registry, AReadBufferThatCannotBeAllocatedEndsOnlyItsRequest) {
  testing::Nbdkit nbd({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  RegisterTransfer(*server, "t1", "download", nbd.Uri());
  ASSERT_EQ(Get(*server, "t1", "bytes=0-4095").status, 206);
  SessionRef before;
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &before));

  nbd::DataBuffer::FailNextAllocations(1);
  Recorder r = Get(*server, "t1", "bytes=0-65535");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "cannot allocate read buffer: offset=0 length=65536");
  // The connection, shared by the transfer's other requests, is untouched.
  EXPECT_TRUE(before->Alive());
  SessionRef after;
  ASSERT_FALSE(
      server->Registry().getSession(*server->Registry().descriptorForTransfer("t1"), &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Get(*server, "t1", "bytes=0-65535").status, 206);
}

}  // namespace
}  // namespace vexlin::server
