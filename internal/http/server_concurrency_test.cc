// Many connections at once: one thread each while they are open, and every thread and
// descriptor given back when they end; the Server's destructor waits for handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/curl.h"
#include "testing/http_server.h"
#include "testing/keypair.h"
#include "testing/process.h"
#include "testing/raw_client.h"
#include "testing/wait.h"

namespace vexlin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ConcurrencyTest : public ::testing::TestWithParam<ServeMode> {};

TEST_P(ConcurrencyTest, KeepAliveConnectionsReturnThreadsAndDescriptors) {
  ServerSetup setup;
  setup.mode = GetParam();
  if (setup.mode == ServeMode::kConfig) {
    TestKeyPair kp = MakeKeyPair("EC");
    setup.config.certificate = kp.cert;
    setup.config.privateKey = kp.key;
  }
  TestServer server(TestHandler, setup);
  ASSERT_TRUE(server.Listening());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int idleThreads = CountThreads();
  const int idleFds = CountFds();

  constexpr int kClients = 64;
  std::latch allConnected(kClients);
  std::latch measured(1);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      CURL* curl = curl_easy_init();
      std::string url = server.Url("/info");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      std::string first = CurlPerform(curl).body;
      allConnected.count_down();
      measured.wait();
      for (int k = 0; k < 3; ++k) {
        CurlResult r = CurlPerform(curl);
        long connects = -1;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        if (r.code != CURLE_OK || r.body != first || connects != 0) ++failures;
      }
      curl_easy_cleanup(curl);
    });
  }
  allConnected.wait();
  // Every open connection has a thread of its own (plus one per client thread here).
  EXPECT_GE(CountThreads(), idleThreads + 2 * kClients);
  measured.count_down();
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_TRUE(WaitFor([&] { return CountThreads() == idleThreads; }))
      << CountThreads() << " threads, " << idleThreads << " when idle";
  EXPECT_TRUE(WaitFor([&] { return CountFds() == idleFds; }))
      << CountFds() << " descriptors, " << idleFds << " when idle";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrencyTest,
                         ::testing::Values(ServeMode::kPlain, ServeMode::kConfig));

TEST(ServerLifetimeTest, DestructorWaitsForRunningHandlers) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::string writeError;
  auto server = std::make_unique<TestServer>([&](Request&, ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    // The connection is gone by now; the handler still uses its request and writer.
    std::string body(100000, 'x');  // more than the writer gathers, so it meets the socket
    base::Error err = w.Write(body.data(), body.size());
    lock.lock();
    writeError = err ? err.Text() : "";
  });
  ASSERT_TRUE(server->Listening());
  RawClient c(server->Port());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    server.reset();  // Close, then wait for the handler
    destroyed = true;
  });
  EXPECT_EQ(c.ReadUntilClose(), "");  // Close cut the connection at once
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_NE(writeError.find("broken pipe"), std::string::npos) << writeError;
}

// Requests to "/block" wait until the test lets them go, one at a time.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return passes_ > 0; });
    --passes_;
    --inside_;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ == n; });
  }
  void Let(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    passes_ += n;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  int passes_ = 0;
};

ServerSetup CappedAt(size_t maxConns) {
  ServerSetup setup;
  setup.maxConns = maxConns;
  return setup;
}

// The process's processor time so far, user and system.
std::chrono::microseconds CpuTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Long enough, on a loaded machine, for a connection thread to record a change of state.
constexpr auto kLetTheServerMarkIdle = 100ms;

TEST(ConnectionCapTest, IdleConnectionsMakeRoomLongestIdleFirst) {
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    bool served;  // the connections had a request served (kept alive), else sent nothing
  } cases[] = {{"kept-alive", true}, {"no byte yet", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server(TestHandler, CappedAt(4));
    ASSERT_TRUE(server.Listening());
    std::vector<std::unique_ptr<RawClient>> c;
    for (int i = 0; i < 4; ++i) {
      c.push_back(std::make_unique<RawClient>(server.Port()));
      if (tc.served) {
        c[i]->Send(hello);
        EXPECT_EQ(c[i]->ReadResponse().body(), "hello");
      }
      // The server marks a connection idle on its own thread, just after it has taken
      // it or answered on it: let it, so that the idle order is the order made here.
      std::this_thread::sleep_for(kLetTheServerMarkIdle);
      // Without a byte sent the order is still known: the server takes connections in
      // the order they were made, and each counts as idle from then on.
    }
    // A fifth client is served; the connection idle longest made room for it.
    RawClient fifth(server.Port());
    fifth.Send(hello);
    EXPECT_EQ(fifth.ReadResponse().body(), "hello");
    std::this_thread::sleep_for(kLetTheServerMarkIdle);
    EXPECT_TRUE(c[0]->ClosedWithin(10s));
    // A request on a connection moves it to the back of the line: the next to go is c[2].
    c[1]->Send(hello);
    EXPECT_EQ(c[1]->ReadResponse().body(), "hello");
    std::this_thread::sleep_for(kLetTheServerMarkIdle);
    RawClient sixth(server.Port());
    sixth.Send(hello);
    EXPECT_EQ(sixth.ReadResponse().body(), "hello");
    EXPECT_TRUE(c[2]->ClosedWithin(10s));
    for (int i : {1, 3}) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(c[i]->ClosedWithin(0ms));
      c[i]->Send(hello);
      EXPECT_EQ(c[i]->ReadResponse().body(), "hello");
    }
  }
}

TEST(ConnectionCapTest, BusyConnectionsMakeTheNextClientWaitWithoutSpinning) {
  Gate gate;
  Handler handler = [&gate](Request& req, ResponseWriter& w) {
    if (req.path == "/block") {
      gate.Enter();
      w.Write("done", 4);
      return;
    }
    TestHandler(req, w);
  };
  TestServer server(handler, CappedAt(4));
  ASSERT_TRUE(server.Listening());
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(server.Port()));
    busy.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(gate.WaitInside(4));

  // The fifth connects (the listen queue takes it) but is not served while all four
  // are busy, and the server does not spin meanwhile.
  RawClient fifth(server.Port());
  fifth.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  auto cpuBefore = CpuTime();
  pollfd p{fifth.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "served beyond the cap";
  EXPECT_LT(CpuTime() - cpuBefore, 250ms) << "the accept loop spins at the cap";

  // One busy connection ends: the fifth is served.
  gate.Let(1);
  EXPECT_EQ(fifth.ReadResponse().body(), "hello");
  gate.Let(3);
  for (auto& c : busy) EXPECT_NE(c->ReadUntilClose().find("done"), std::string::npos);
}

}  // namespace
}  // namespace vexlin::http
