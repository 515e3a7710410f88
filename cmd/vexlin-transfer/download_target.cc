#include "cmd/vexlin-transfer/download_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/tool.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {
namespace {

// The sector every format but raw counts its size in.
constexpr int64_t kSector = 512;

base::Error SystemError(const std::string& what, int errnoValue) {
  return base::Error::New(what + ": " + base::ErrnoDescription(errnoValue));
}

// Where a compressed target's bytes wait, raw, for qemu-img convert.
std::string StagingPath(const std::string& path) { return path + ".vexlin-part"; }

}  // namespace

DownloadTarget::DownloadTarget(std::string path, int fd, std::unique_ptr<LocalImage> image,
                               std::string compressFrom)
    : path_(std::move(path)),
      fd_(fd),
      image_(std::move(image)),
      compressFrom_(std::move(compressFrom)) {}

DownloadTarget::~DownloadTarget() {
  if (fd_ >= 0) ::close(fd_);
  if (!compressFrom_.empty()) ::unlink(compressFrom_.c_str());
}

base::Error CheckTargetSize(const std::string& path, const std::string& format, int64_t size) {
  if (format == "raw" || size % kSector == 0) return {};
  return base::Error::New(base::Format(
      "%s: a %s image holds whole 512-byte sectors, and the transfer's image is %lld bytes: "
      "download it as raw (nothing was written)",
      path.c_str(), format.c_str(), static_cast<long long>(size)));
}

base::Error DownloadTarget::Create(const std::string& path, const std::string& format, int64_t size,
                                   bool overwrite, bool compress,
                                   std::unique_ptr<DownloadTarget>* target) {
  if (base::Error err = CheckTargetSize(path, format, size)) return err;
  // O_EXCL makes the refusal of an existing file and the creation one step.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST) {
    return base::Error::New(path + " exists: give --overwrite to replace it");
  }
  if (fd < 0) return SystemError("cannot create " + path, errno);
  std::string staging;
  if (compress) {
    // qemu writes compressed clusters only whole and in order: the bytes go to a
    // sparse raw file first, which qemu-img convert compresses at the end.
    ::close(fd);
    staging = StagingPath(path);
    fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return SystemError("cannot create " + staging, errno);
  }
  if (format == "raw" || compress) {
    if (::ftruncate(fd, size) != 0) {
      base::Error err = SystemError("cannot size " + (compress ? staging : path), errno);
      ::close(fd);
      if (compress) ::unlink(staging.c_str());
      return err;
    }
    target->reset(new DownloadTarget(path, fd, nullptr, staging));
    (*target)->format_ = format;
    return {};
  }
  ::close(fd);
  // From here a failure removes the file it made.
  const auto failed = [&](const base::Error& err) {
    ::unlink(path.c_str());
    return base::Error::New(err.Text() + " (nothing was written)");
  };
  std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", format};
  // vpc rounds a size up to its disk geometry unless told to keep it.
  if (format == "vpc") create.insert(create.end(), {"-o", "force_size=on"});
  create.insert(create.end(), {path, std::to_string(size)});
  if (base::Error err = RunTool(create)) {
    return failed(base::Error::New("cannot create " + path + " as " + format + ": " + err.Text()));
  }
  std::unique_ptr<LocalImage> image;
  if (base::Error err = LocalImage::Open(path, format, LocalImage::Access::kWrite, &image)) {
    return failed(err);
  }
  if (const int64_t made = image->Size(); made != size) {
    image.reset();
    return failed(base::Error::New(base::Format(
        "%s: qemu-img cannot make a %s image of %lld bytes, it made one of %lld", path.c_str(),
        format.c_str(), static_cast<long long>(size), static_cast<long long>(made))));
  }
  target->reset(new DownloadTarget(path, -1, std::move(image), ""));
  (*target)->format_ = format;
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
    data += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return {};
}

base::Error DownloadTarget::Store(int64_t offset, const char* data, size_t length) {
  base::Error err;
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
  const std::string& written = compressFrom_.empty() ? path_ : compressFrom_;
  if (compressFrom_.empty() && ::fsync(fd_) != 0) {
    return SystemError("cannot sync " + written, errno);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SystemError("cannot close " + written, errno);
  if (compressFrom_.empty()) return {};
  // The staging file needs no sync: convert reads it back from the page cache, and
  // flushes the image it writes when it closes it.
  if (base::Error err = RunTool(
          {"qemu-img", "convert", "-q", "-c", "-f", "raw", "-O", format_, compressFrom_, path_})) {
    return base::Error::New("cannot compress into " + path_ + ": " + err.Text());
  }
  return {};
}

bool RemoveTarget(const std::string& path) {
  ::unlink(StagingPath(path).c_str());
  return ::unlink(path.c_str()) == 0;
}

}  // namespace vexlin::transfer
