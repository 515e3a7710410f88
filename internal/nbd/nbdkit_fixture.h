// Test support: a real nbdkit serving on a unix socket in a temporary directory of its
// own, stopped and removed when the object goes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexlin::nbd::testing {

class Nbdkit {
 public:
  // Starts `nbdkit <options> <plugin and parameters>` and waits (bounded) until it
  // listens. `args` are the options (-t 1, --filter=...) followed by the plugin and its
  // parameters. On failure returns null and sets *why.
  static std::unique_ptr<Nbdkit> Start(const std::vector<std::string>& args, std::string* why);
  ~Nbdkit();

  // nbd+unix:///?socket=<socket>
  std::string uri() const { return "nbd+unix:///?socket=" + dir_ + "/sock"; }
  // Ends the server at once (SIGKILL), for servers made to hang: they would not
  // answer SIGTERM while a request of theirs sleeps.
  void Kill();
  // A path inside the server's temporary directory (for an error filter's switch file).
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  Nbdkit() = default;
  std::string dir_;
  pid_t pid_ = -1;
};

// An NBD server that accepts connections on a Unix socket in a temporary directory and
// never says a word: a dial to it waits for the handshake for ever.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string uri() const { return "nbd+unix:///?socket=" + dir_ + "/sock"; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  std::string dir_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the acceptor's, until it has been joined
  std::thread acceptor_;
};

// Arguments for a 16 MiB export of zeros that accepts writes and refuses every flush
// with EIO (nbdkit's error filter cannot fail flushes).
std::vector<std::string> flushRefusingServer();

}  // namespace vexlin::nbd::testing
