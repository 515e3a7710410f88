/*
 * Builds a Unix socket server whose thread accepts connections and holds them open without
 * answering, and argument lists that make nbdkit's eval plugin serve zeros with a scripted flush.
 */
#include "testing/nbdkit_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexlin::nbd::testing {

SilentServer::SilentServer() {
  const std::string path = dir_.Path() + "/sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // the listener was shut down
      conns_.push_back(c);
      accepted_++;
    }
  });
}

SilentServer::~SilentServer() {
  // Shutdown makes the blocked accept4 fail, which ends the thread. The join must come before fd_
  // is closed and conns_ is read, since the acceptor uses both without a lock. A constructor that
  // failed left fd_ at -1 and started no thread.
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  for (int c : conns_) ::close(c);
}

std::vector<std::string> FlushingServer(const std::string& flushScript) {
  return {"eval",
          "get_size=echo 16777216",
          "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none",
          "can_write=exit 0",
          "pwrite=cat >/dev/null",
          "can_flush=exit 0",
          "flush=" + flushScript};
}

std::vector<std::string> FlushRefusingServer() {
  return FlushingServer("echo 'EIO flush refused' >&2; exit 1");
}

}  // namespace vexlin::nbd::testing
