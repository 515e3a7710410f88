/*
 * Gives tests two NBD servers to dial: a spawned nbdkit process, and a listener inside the test
 * process that accepts and never answers. Each keeps its socket in its own temporary directory,
 * which the destructor removes after stopping the server. Setup records each resource once it
 * exists, so after a failure halfway the destructor undoes just what was done.
 */
#include "internal/nbd/nbdkit_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vexlin::nbd::testing {

namespace {

bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r == -1) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<Nbdkit> Nbdkit::Start(const std::vector<std::string>& args, std::string* why) {
  std::unique_ptr<Nbdkit> server(new Nbdkit);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexlin-nbdkit-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  server->dir_ = tmpl;
  std::string sock = server->dir_ + "/sock";
  std::string pidfile = server->dir_ + "/pid";
  // -f keeps nbdkit in the foreground, so the pid spawned below stays that of the server.
  std::vector<std::string> argv = {"nbdkit", "--exit-with-parent", "-f", "-U", sock, "-P", pidfile};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change before the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  if (int rc = posix_spawnp(&pid, "nbdkit", nullptr, nullptr, cargv.data(), environ); rc != 0) {
    *why = "cannot start nbdkit: " + std::to_string(rc);
    return nullptr;
  }
  server->pid_ = pid;
  // nbdkit writes its pid file once it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    struct stat st;
    // The file can exist before the pid is in it, hence the size check.
    if (stat(pidfile.c_str(), &st) == 0 && st.st_size > 0) return server;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Already reaped, so the destructor must not signal a pid the system may have reused.
      server->pid_ = -1;
      *why = "nbdkit exited before listening";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *why = "nbdkit did not start listening in time";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Nbdkit::Kill() {
  // pid_ stays set, since the destructor still has to reap the process.
  if (pid_ > 0) kill(pid_, SIGKILL);
}

Nbdkit::~Nbdkit() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!waitExit(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitExit(pid_, std::chrono::seconds(10));
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

SilentServer::SilentServer() {
  char tmpl[] = "/tmp/vexlin-silent-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  const std::string path = dir_ + "/sock";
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
  // shutdown makes the blocked accept4 fail, which ends the thread; only after the join may fd_ be
  // closed and conns_ be read here.
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  for (int c : conns_) ::close(c);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// eval runs each value as a shell script: $3 is the byte count of a read, and the EIO that leads
// the error output becomes the flush's error number.
std::vector<std::string> flushRefusingServer() {
  return {"eval",
          "get_size=echo 16777216",
          "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none",
          "can_write=exit 0",
          "pwrite=cat >/dev/null",
          "can_flush=exit 0",
          "flush=echo 'EIO flush refused' >&2; exit 1"};
}

}  // namespace vexlin::nbd::testing
