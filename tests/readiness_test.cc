// The service manager's readiness notification (systemd Type=notify): the agent sends
// READY=1 to $NOTIFY_SOCKET once its listener accepts connections, and never when it
// cannot listen.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

using namespace std::chrono_literals;

// An AF_UNIX datagram socket bound to a path, standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof sa.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("bind notify socket: " + std::string(std::strerror(errno)));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  // One datagram, if one comes within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Readiness, ReadyOnceTheListenerAccepts) {
  TempDir dir;
  NotifySocket notify(dir.Path() + "/notify");
  // The agent is not waited for by the harness: the notification is what tells it
  // listens.
  auto agent =
      std::make_unique<Agent>(std::vector<std::string>{},
                              std::map<std::string, std::string>{{"NOTIFY_SOCKET", notify.Path()}},
                              /*waitForListening=*/false);
  std::optional<std::string> message;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !message && std::chrono::steady_clock::now() < deadline;) {
    message = notify.Receive(20ms);
    if (!message && agent->Wait(0ms) != -1) break;  // it ended without notifying
  }
  ASSERT_TRUE(message) << agent->Log();
  EXPECT_EQ(*message, "READY=1");
  // By the time of the notification the agent listens and accepts connections.
  const int port = ListeningPortOf(agent->Pid());
  ASSERT_NE(port, 0);
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  Response health =
      Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/internal/agent/health", "",
              RequestOptions{.headers = {AdminHeader()}});
  EXPECT_EQ(health.status, 200) << health.body;
  // One notification only.
  EXPECT_FALSE(notify.Receive(100ms));
}

TEST(Readiness, NoReadyWhenTheListenerCannotBind) {
  TempDir dir;
  NotifySocket notify(dir.Path() + "/notify");
  // A port this test holds: the agent's bind fails.
  int port = 0;
  const int held = ListenLoopback(1, &port);
  ASSERT_GE(held, 0);

  Agent agent({"-listen=127.0.0.1:" + std::to_string(port)}, {{"NOTIFY_SOCKET", notify.Path()}},
              /*waitForListening=*/false);
  EXPECT_EQ(agent.Wait(), 1) << agent.Log();
  EXPECT_TRUE(AddressInUse(agent.Log())) << agent.Log();
  EXPECT_FALSE(notify.Receive(0ms));
  ::close(held);
}

}  // namespace
}  // namespace vexlin::testing
