// The loopback helpers the servers under test rely on to know they hold their port.
#include "testing/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/wait.h"

namespace vexlin::testing {
namespace {

// A socket listening on 127.0.0.1:port, or -1.
int ListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetTest, ListeningByTellsWhichProcessHoldsThePort) {
  const int port = FreePort();
  EXPECT_FALSE(Listening(port));
  EXPECT_FALSE(ListeningBy(::getpid(), port));
  EXPECT_EQ(ConnectLoopback(port), -1);

  // Another process takes the port, as one may between FreePort and a server's bind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ListenOn(port);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    if (fd < 0) ::_exit(1);  // someone else took the port: nothing to hold
    ::pause();
    ::_exit(0);
  }
  // Whatever fails below, the child goes: left paused, it would hold the test's output
  // open, and the test runner would wait for it for ever.
  struct Reap {
    pid_t pid;
    void Now() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    ~Reap() { Now(); }
  } reap{child};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(Listening(port));
  EXPECT_TRUE(ListeningBy(child, port));
  EXPECT_FALSE(ListeningBy(::getpid(), port));
  int conn = ConnectLoopback(port);
  EXPECT_GE(conn, 0);  // a connection alone cannot tell whose the listener is
  if (conn >= 0) ::close(conn);
  EXPECT_EQ(ListenOn(port), -1);
  reap.Now();
  ::close(ready[0]);
  ::close(ready[1]);

  // Once it is free again, this process may take it.
  EXPECT_TRUE(WaitFor([&] { return !Listening(port); }));
  int fd = ListenOn(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ListeningBy(::getpid(), port));
  ::close(fd);
}

TEST(NetTest, AddressInUseMatchesTheBindFailure) {
  EXPECT_TRUE(AddressInUse("listen tcp 127.0.0.1:8080: bind: address already in use"));
  EXPECT_FALSE(AddressInUse("listen tcp 127.0.0.1:1: bind: permission denied"));
}

}  // namespace
}  // namespace vexlin::testing
