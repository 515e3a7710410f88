// A real nbdkit for a test: serving on a unix socket in a temporary directory of its
// own, stopped and removed when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vexlin::testing {

class Nbdkit {
 public:
  // Starts `nbdkit <options> <args>`, e.g. Nbdkit({"memory", "size=1M"}, {"-v"}), and
  // waits (at most 20 s) until it listens. Throws, with nbdkit's output, when it does
  // not.
  explicit Nbdkit(const std::vector<std::string>& args,
                  const std::vector<std::string>& options = {});
  // The same without throwing: `args` are the options (-t 1, --filter=...) followed by
  // the plugin and its parameters. On failure returns null and sets *why.
  static std::unique_ptr<Nbdkit> Start(const std::vector<std::string>& args, std::string* why);
  // SIGTERM, then SIGKILL if the server has not ended within 10 s.
  ~Nbdkit();
  Nbdkit(const Nbdkit&) = delete;
  Nbdkit& operator=(const Nbdkit&) = delete;

  // nbd+unix:///?socket=<socket>
  std::string Uri() const;
  pid_t Pid() const { return pid_; }
  // Everything nbdkit wrote to its standard output and error (its -v log when asked).
  std::string Output() const;
  // A path inside the server's temporary directory (for an error filter's switch file).
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // Ends the server at once (SIGKILL), for servers made to hang: they would not answer
  // SIGTERM while a request of theirs sleeps.
  void Kill();

 private:
  struct NoStart {};
  explicit Nbdkit(NoStart) {}
  // Empty on success, else why nbdkit is not serving.
  std::string Run(const std::vector<std::string>& argv);

  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace vexlin::testing
