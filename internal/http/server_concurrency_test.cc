// Many connections at once: one thread each while they are open, and every thread and
// descriptor given back when they end; the Server's destructor waits for handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/server_testing.h"

namespace vexlin::http {
namespace {

using namespace testing;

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
  ASSERT_TRUE(server.listening());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const size_t idleThreads = ThreadCount();
  const size_t idleFds = OpenFdCount();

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
  EXPECT_GE(ThreadCount(), idleThreads + 2 * kClients);
  measured.count_down();
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == idleThreads; }))
      << ThreadCount() << " threads, " << idleThreads << " when idle";
  EXPECT_TRUE(WaitFor([&] { return OpenFdCount() == idleFds; }))
      << OpenFdCount() << " descriptors, " << idleFds << " when idle";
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
    writeError = err ? err.text() : "";
  });
  ASSERT_TRUE(server->listening());
  RawClient c(server->port());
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

}  // namespace
}  // namespace vexlin::http
