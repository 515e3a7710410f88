/*
 * Runs nbdkit as a child process whose socket, pid file and log lie in the object's temporary
 * directory. Both ways of starting go through Run, which spawns the child and polls for the pid
 * file; it returns an empty string on success and otherwise the reason.
 */
#include "testing/nbdkit.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "testing/process.h"

namespace vexlin::testing {

Nbdkit::Nbdkit(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  std::vector<std::string> all = options;
  all.insert(all.end(), args.begin(), args.end());
  if (std::string why = Run(all); !why.empty()) {
    // A constructor that throws gets no destructor call, so the child is stopped here.
    Stop(pid_);
    throw std::runtime_error(why);
  }
}

std::unique_ptr<Nbdkit> Nbdkit::Start(const std::vector<std::string>& args, std::string* why) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Nbdkit> server(new Nbdkit(NoStart{}));
  *why = server->Run(args);
  if (!why->empty()) return nullptr;
  return server;
}

std::string Nbdkit::Run(const std::vector<std::string>& args) {
  const std::string pidfile = Path("pid");
  std::vector<std::string> argv = {"nbdkit", "-f",   "--exit-with-parent", "-U", Path("sock"),
                                   "-P",     pidfile};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, Path("nbdkit.log"));
  // nbdkit writes its pid file once it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    struct stat st;
    // The file may exist before its content is written, hence the size check.
    if (::stat(pidfile.c_str(), &st) == 0 && st.st_size > 0) return "";
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped now and its pid may be reused, so Stop and Kill must not signal it.
      pid_ = -1;
      return "nbdkit exited before listening: " + Output();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return "nbdkit did not start listening in time: " + Output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Nbdkit::~Nbdkit() { Stop(pid_); }

std::string Nbdkit::Uri() const { return "nbd+unix:///?socket=" + Path("sock"); }

std::string Nbdkit::Output() const { return ReadFile(Path("nbdkit.log")); }

void Nbdkit::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace vexlin::testing
