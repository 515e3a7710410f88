// Test support: a real nbdkit serving on a unix socket in a temporary directory of its
// own, stopped and removed when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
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
  // A path inside the server's temporary directory (for an error filter's switch file).
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  Nbdkit() = default;
  std::string dir_;
  pid_t pid_ = -1;
};

// Arguments for a 16 MiB export of zeros that accepts writes and refuses every flush
// with EIO (nbdkit's error filter cannot fail flushes).
std::vector<std::string> flushRefusingServer();

}  // namespace vexlin::nbd::testing
