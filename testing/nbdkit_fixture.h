// Test support: NBD servers for the NBD layer's tests. The real nbdkit comes from
// testing/nbdkit.h; here are a server that never speaks and an nbdkit script that
// refuses flushes.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/nbdkit.h"
#include "testing/temp_dir.h"

namespace vexlin::nbd::testing {

using vexlin::testing::Nbdkit;

// An NBD server that accepts connections on a Unix socket in a temporary directory and
// never says a word: a dial to it waits for the handshake for ever.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool Ok() const { return fd_ >= 0; }
  std::string Uri() const { return "nbd+unix:///?socket=" + dir_.Path() + "/sock"; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  vexlin::testing::TempDir dir_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the acceptor's, until it has been joined
  std::thread acceptor_;
};

// Arguments for a 16 MiB export of zeros that accepts writes and flushes by running
// `flushScript` (a shell command of nbdkit's eval plugin).
std::vector<std::string> FlushingServer(const std::string& flushScript);

// Arguments for a 16 MiB export of zeros that accepts writes and refuses every flush
// with EIO (nbdkit's error filter cannot fail flushes).
std::vector<std::string> FlushRefusingServer();

}  // namespace vexlin::nbd::testing
