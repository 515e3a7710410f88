// The agent under a low descriptor limit, held open by thousands of idle connections:
// it must go on answering health checks, registrations and image reads at once, and
// never run out of descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kIdleClients = 3000;
constexpr rlim_t kAgentLimit = 1024;

// Runs the agent with a soft and hard descriptor limit of kAgentLimit, so that raising
// the soft limit to the hard one at start-up still leaves it there: a script in `dir`
// that starts the real binary under prlimit, made the binary the harness starts while
// alive.
class LimitedAgentBinary {
 public:
  explicit LimitedAgentBinary(const TempDir& dir) : saved_(AgentBinary()) {
    path_ = dir.Path() + "/vexlin-limited";
    std::ofstream(path_) << "#!/bin/sh\nexec prlimit --nofile=" << kAgentLimit << ":" << kAgentLimit
                         << " '" << saved_ << "' \"$@\"\n";
    ::chmod(path_.c_str(), 0755);
    ::setenv("VEXLIN_BINARY", path_.c_str(), 1);
  }
  ~LimitedAgentBinary() { ::setenv("VEXLIN_BINARY", saved_.c_str(), 1); }

 private:
  std::string saved_;
  std::string path_;
};

bool HavePrlimit() { return std::system("prlimit --version >/dev/null 2>&1") == 0; }

// The agent's soft descriptor limit, from /proc.
long SoftLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 14);
  }
  return -1;
}

// How many of `fds` the peer has ended (the clients send nothing, so anything to read
// is the end).
size_t CountEnded(std::vector<pollfd>& fds) {
  for (auto& p : fds) {
    p.events = POLLIN;
    p.revents = 0;
  }
  ::poll(fds.data(), fds.size(), 0);
  size_t n = 0;
  for (const auto& p : fds) {
    if (p.revents != 0) ++n;
  }
  return n;
}

TEST(ConnLimits, AgentServesWhileThousandsOfIdleConnectionsWait) {
  // This process holds the idle clients' sockets: it needs more than the usual 1024.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kIdleClients + 512) {
    GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " is below the "
                 << kIdleClients + 512 << " this test needs";
  }
  if (!HavePrlimit()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? kIdleClients + 4096 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  Nbdkit nbd({"memory", "size=1M"});
  TempDir dir;
  std::unique_ptr<Agent> agent;
  {
    LimitedAgentBinary limited(dir);
    agent = std::make_unique<Agent>(std::vector<std::string>{});
  }
  ASSERT_EQ(SoftLimitOf(agent->Pid()), static_cast<long>(kAgentLimit));

  // Thousands of clients that connect and say nothing, more than the agent has
  // descriptors: it keeps the newest and closes the longest idle ones to make room.
  std::vector<pollfd> idle;
  for (int i = 0; i < kIdleClients; ++i) {
    int fd = ConnectLoopback(agent->Port());
    ASSERT_GE(fd, 0) << "client " << i;
    idle.push_back({fd, POLLIN, 0});
  }
  // Wait until the agent has worked through its listen queue: the number of clients it
  // closed stops growing, with far more closed than it could ever hold.
  size_t ended = 0;
  auto settled = Clock::now();
  for (auto giveUp = Clock::now() + 60s; Clock::now() < giveUp;) {
    std::this_thread::sleep_for(50ms);
    size_t n = CountEnded(idle);
    if (n != ended) {
      ended = n;
      settled = Clock::now();
    } else if (ended >= kIdleClients - kAgentLimit && Clock::now() - settled > 500ms) {
      break;
    }
  }
  EXPECT_GE(ended, static_cast<size_t>(kIdleClients - kAgentLimit));
  EXPECT_LT(ended, static_cast<size_t>(kIdleClients)) << "the agent kept no idle client";

  // Each request is answered within a second while the idle clients stay connected.
  auto timed = [](const char* what, auto request) {
    auto start = Clock::now();
    Response r = request();
    auto took = Clock::now() - start;
    EXPECT_LT(took, 1s) << what << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    return r;
  };
  RequestOptions admin;
  admin.headers = {AdminHeader()};
  Response health = timed("health", [&] {
    return Request("GET", agent->Base() + "/internal/agent/health", "", admin);
  });
  EXPECT_EQ(health.curlCode, 0);
  EXPECT_EQ(health.status, 200) << health.body;

  const std::string json =
      "{\"direction\":\"download\",\"size\":1048576,\"nbd_uri\":\"" + nbd.Uri() + "\"}";
  Response registered = timed("registration", [&] {
    return Request("POST", agent->Base() + "/internal/agent/transfers/t1/descriptor", json, admin);
  });
  EXPECT_EQ(registered.status, 200) << registered.body;

  RequestOptions range;
  range.headers = {"Range: bytes=4096-8191"};
  Response read = timed("ranged read", [&] {
    return Request("GET", agent->Base() + "/ovirt-engine/api/images/t1", "", range);
  });
  EXPECT_EQ(read.status, 206);
  EXPECT_EQ(read.body, std::string(4096, '\0'));

  // The agent never ran short of descriptors and is still running.
  std::string log = agent->Log();
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LE(CountFds(agent->Pid()), static_cast<int>(kAgentLimit));

  for (const auto& p : idle) ::close(p.fd);
  agent.reset();
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace vexlin::testing
