/*
 * Starts child processes with their output in a file, waits for them within a limit, and counts
 * their threads and descriptors through /proc. Run and Stop rest on WaitExit, which polls and
 * reaps the child, and returns -1 while it is still running at the limit.
 */
#include "testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace vexlin::testing {
namespace {

// Returns 0 when the directory cannot be opened, as for a process that has gone.
int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::map<std::string, std::string>& env, const std::vector<std::string>& unset) {
  // Everything the child needs is made before fork: it only calls async-signal-safe
  // functions afterwards, apart from the environment edits.
  std::vector<char*> args;
  // These pointers refer to the strings in `argv`, which outlive the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would never come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Keeps the test's own sockets and files below 1024 from staying open in the child.
    for (int i = 3; i < 1024; ++i) ::close(i);
    // Removal comes first, so a name in both lists ends up set.
    for (const auto& v : unset) ::unsetenv(v.c_str());
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return 0;  // already reaped
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Run(const std::vector<std::string>& argv, std::string* output,
        std::chrono::milliseconds limit) {
  TempDir dir;
  const std::string log = dir.Path() + "/output";
  const pid_t pid = Spawn(argv, log);
  int status = WaitExit(pid, limit);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child; `status` stays -1, which tells the caller of the timeout.
    WaitExit(pid, std::chrono::seconds(10));
  }
  if (output != nullptr) *output = ReadFile(log);
  return status;
}

void Stop(pid_t pid) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, std::chrono::seconds(10)) == -1) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, std::chrono::seconds(10));
  }
}

int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

int CountFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vexlin::testing
