/*
 * Runs an external program to its end and returns its standard output, or an error made from what
 * it printed. RunTool spawns the child with two pipes, Drain empties them, and only then is the
 * child reaped, since a child blocked on a full pipe would never exit. ToolMessage condenses a
 * failed run's text into one line.
 */
#include "cmd/vexlin-transfer/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"

extern char** environ;

namespace vexlin::transfer {
namespace {

base::Error SystemError(const std::string& what, int errnoValue) {
  return base::Error::New(what + ": " + base::ErrnoDescription(errnoValue));
}

// Reads both pipes to their ends, whichever has bytes, so neither fills and blocks.
void Drain(int out, int err, std::string* output, std::string* errors) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {output, errors};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read returning 0 then retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the other pipe can go on being waited for alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

std::string ToolMessage(const std::string& tool, const std::string& message) {
  std::string line;
  for (std::string_view rest = base::TrimSpace(message); !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view one = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // For "qemu-img: " this removes 10 characters, the name's 8 and the separator's 2.
    if (one.starts_with(tool + ": ")) one.remove_prefix(tool.size() + 2);
    if (one.empty()) continue;
    if (!line.empty()) line += "; ";
    line += one;
  }
  return line;
}

base::Error RunTool(std::vector<std::string> args, std::string* output) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies dup2 makes as
  // descriptors 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SystemError("pipe", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  // The pointers lead into `args`, taken by value, so they hold until this function returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns its error number, so errno is not consulted.
    return SystemError("cannot run " + args[0], rc);
  }
  std::string stdoutText, stderrText;
  Drain(out[0], err[0], &stdoutText, &stderrText);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // `output` is written only on success; an exit code other than 0 or death by a signal leaves it
  // as it was.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (output != nullptr) *output = std::move(stdoutText);
    return {};
  }
  // Standard output stands in when the tool wrote nothing but whitespace to standard error.
  const std::string message =
      ToolMessage(args[0], base::TrimSpace(stderrText).empty() ? stdoutText : stderrText);
  return base::Error::New(message.empty() ? args[0] + " " + args[1] + " failed" : message);
}

}  // namespace vexlin::transfer
