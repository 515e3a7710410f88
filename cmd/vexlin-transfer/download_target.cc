/*
 * Creates the local image that a download fills, writes to it and closes it. Create makes either a
 * raw file held by its descriptor or, through qemu-img, an image that LocalImage writes; WriteRun
 * and Finish choose between the two by whether image_ is set. Store splits incoming bytes into the
 * runs worth writing and hands each to WriteRun. Finish has to come last, as it gives up the
 * descriptor or the image.
 */
#include "cmd/vexlin-transfer/download_target.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/vexlin-transfer/pieces.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"

extern char** environ;

namespace vexlin::transfer {
namespace {

base::Error SystemError(const std::string& what, int errnoValue) {
  return base::Error::New(what + ": " + base::ErrnoDescription(errnoValue));
}

// Runs `args` (looked up in PATH) to its end; its output becomes the error text when
// it fails.
base::Error RunTool(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own descriptors close on exec, but copies made by dup2 do not carry that flag, so
  // the child keeps just its stdout and stderr on the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, which is why rc is what gets
  // reported.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return SystemError("cannot run " + args[0], rc);
  }
  std::string output;
  char buf[4096];
  ssize_t n;
  // The read reports the end only when no write end is open, hence the close of the parent's copy
  // above. Reading everything before waitpid keeps a child with much output from blocking on a
  // full pipe.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Reads args[1], so callers must pass at least one argument after the program's name.
  return base::Error::New(args[0] + " " + args[1] +
                          " failed: " + std::string(base::TrimSpace(output)));
}

}  // namespace

DownloadTarget::DownloadTarget(std::string path, int fd, std::unique_ptr<LocalImage> image)
    : path_(std::move(path)), fd_(fd), image_(std::move(image)) {}

DownloadTarget::~DownloadTarget() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error DownloadTarget::Create(const std::string& path, const std::string& format, int64_t size,
                                   bool overwrite, std::unique_ptr<DownloadTarget>* target) {
  // O_EXCL makes the refusal of an existing file and the creation one step.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST) {
    return base::Error::New(path + " exists: give --overwrite to replace it");
  }
  if (fd < 0) return SystemError("cannot create " + path, errno);
  if (format == "raw") {
    // Growing an empty file leaves it one hole that reads as zeros, which is what lets Store leave
    // zero blocks out.
    if (::ftruncate(fd, size) != 0) {
      base::Error err = SystemError("cannot size " + path, errno);
      ::close(fd);
      return err;
    }
    target->reset(new DownloadTarget(path, fd, nullptr));
    return {};
  }
  ::close(fd);
  // The open above served to refuse or empty the path; qemu-img now writes the image there by
  // name.
  if (base::Error err =
          RunTool({"qemu-img", "create", "-q", "-f", format, path, std::to_string(size)})) {
    return err;
  }
  std::unique_ptr<LocalImage> image;
  if (base::Error err = LocalImage::Open(path, format, LocalImage::Access::kWrite, &image)) {
    return err;
  }
  target->reset(new DownloadTarget(path, -1, std::move(image)));
  return {};
}

base::Error DownloadTarget::WriteRun(int64_t offset, const char* data, size_t length) {
  if (image_) return image_->Write(offset, data, length);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return SystemError(base::Format("cannot write %s at offset %lld", path_.c_str(),
                                      static_cast<long long>(offset)),
                         errno);
    }
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
    data += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return {};
}

base::Error DownloadTarget::Store(int64_t offset, const char* data, size_t length) {
  base::Error err;
  // Runs are given relative to `data`, so the image offset is added back: a run at 4096 in a
  // buffer for offset 1048576 goes to 1052672. After the first error the remaining runs are
  // skipped.
  ForEachDataRun(data, length, offset, kHoleBlock, [&](size_t begin, size_t n) {
    if (!err) err = WriteRun(offset + static_cast<int64_t>(begin), data + begin, n);
  });
  return err;
}

base::Error DownloadTarget::Finish() {
  if (image_) {
    base::Error err = image_->Flush();
    image_.reset();
    return err;
  }
  if (::fsync(fd_) != 0) return SystemError("cannot sync " + path_, errno);
  // Cleared before the close so that the destructor cannot close the same number again, even if
  // this close fails.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SystemError("cannot close " + path_, errno);
  return {};
}

bool RemoveTarget(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace vexlin::transfer
