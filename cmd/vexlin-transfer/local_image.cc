#include "cmd/vexlin-transfer/local_image.h"

#include <fcntl.h>
#include <libnbd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmd/vexlin-transfer/tool.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/nbd/block_status.h"
#include "internal/nbd/errors.h"

namespace vexlin::transfer {
namespace {

constexpr char kAllocation[] = "base:allocation";
// The most one block-status request asks about; NBD counts are 32-bit.
constexpr int64_t kStatusSpan = int64_t{1} << 30;
// The size of one NBD read asked of qemu-nbd. qemu allocates a buffer per request and
// a large one comes fresh from the system each time: reading 1 GiB of qcow2 in 8 MiB
// requests took 7.8 s here, in 256 KiB requests 0.8 s (nbdcopy, 4 in flight). A piece
// is read as these requests, all in flight at once.
constexpr int64_t kNbdReadRequest = 256 * 1024;
// Writes to qemu-nbd in flight at once. One at a time, a qcow2 download waited on every
// write's round trip through qemu: 1 GiB took 1.2 s against 0.9 s for qemu-img
// convert from the same export, which keeps several writes going.
constexpr int64_t kWriteBytesInFlight = int64_t{16} << 20;
// qemu-nbd's malloc: buffers up to 32 MiB from the heap, and the heap kept.
constexpr char kQemuMalloc[] =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=134217728";

// The start of a file qemu-nbd wrote its messages to.
std::string ReadSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

base::Error LocalImage::Open(const std::string& path, const std::string& format, Access access,
                             std::unique_ptr<LocalImage>* image) {
  nbd_handle* h = nbd_create();
  if (h == nullptr) return nbd::LibnbdError("nbd_create");
  if (nbd_add_meta_context(h, kAllocation) == -1) {
    base::Error err = nbd::LibnbdError("nbd_add_meta_context");
    nbd_close(h);
    return err;
  }
  // qemu-nbd's own reason for failing is the one a user can act on (a missing backing
  // file, a lock, a wrong format), so its standard error goes to a file read after a
  // failure. sh hands over by exec: the process keeps the pid that socket activation
  // names in LISTEN_PID.
  char errPath[] = "/tmp/vexlin-transfer-qemu-nbd-XXXXXX";
  const int errFd = ::mkstemp(errPath);
  if (errFd >= 0) ::close(errFd);
  // qemu takes a fresh buffer for every request, which glibc's malloc gives from mmap
  // past 128 KiB: each request of 1 MiB then costs 256 page faults and an munmap. With
  // the threshold above any request, a 1 GiB qcow2 written through qemu-nbd took 0.62 s
  // here instead of 0.80 s (nbdcopy, 1 MiB requests). env hands over by exec: qemu-nbd
  // keeps the pid that socket activation names.
  std::vector<std::string> args = {"env", kQemuMalloc, "qemu-nbd", "--format=" + format,
                                   "--cache=writeback"};
  if (access == Access::kRead) args.push_back("--read-only");
  args.push_back(path);
  if (errFd >= 0) args.insert(args.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", errPath});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int connected = nbd_connect_systemd_socket_activation(h, argv.data());
  base::Error err;
  if (connected == -1) {
    err = nbd::libnbdErrorf("nbd_connect_systemd_socket_activation", "qemu-nbd %s", path.c_str());
  }
  if (errFd >= 0) {
    const std::string said = ToolMessage("qemu-nbd", ReadSmallFile(errPath));
    ::unlink(errPath);
    if (err && !said.empty()) err = base::Error::New("cannot open " + path + ": " + said);
  }
  if (err) {
    nbd_close(h);
    return err;
  }
  const int64_t size = nbd_get_size(h);
  if (size < 0) {
    base::Error err = nbd::libnbdErrorf("nbd_get_size", "%s", path.c_str());
    nbd_close(h);
    return err;
  }
  int fd = -1;
  int64_t exact = size;
  if (format == "raw" && access == Access::kRead) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      base::Error err =
          base::Error::New("cannot open " + path + ": " + base::ErrnoDescription(errno));
      if (fd >= 0) ::close(fd);
      nbd_close(h);
      return err;
    }
    // A block device's size is qemu-nbd's; a file's is its length, to the byte.
    if (S_ISREG(st.st_mode) && st.st_size <= size) exact = st.st_size;
  }
  image->reset(new LocalImage(h, fd, path, exact));
  return {};
}

std::unique_ptr<LocalImage> LocalImage::OpenStream(int fd, const std::string& name, int64_t size) {
  std::unique_ptr<LocalImage> image(new LocalImage(nullptr, fd, name, size));
  image->stream_ = true;
  return image;
}

LocalImage::~LocalImage() {
  if (stream_) return;  // the stream's descriptor is not ours
  // An orderly end first, so that qemu-nbd finishes what it has and exits by itself;
  // nbd_close then reaps it.
  nbd_shutdown(handle_, 0);
  nbd_close(handle_);
  if (fd_ >= 0) ::close(fd_);
}

base::Error LocalImage::Extents(std::vector<Piece>* extents) {
  extents->clear();
  if (stream_) {
    if (size_ > 0) extents->push_back(Piece{0, size_, false});
    return {};
  }
  // The agent's own reader: the runs in order, adjacent ones of a kind merged, asked in
  // pieces whatever the server answers.
  nbd::MergingReader<nbd::AllocationRun> reader(
      [&](int64_t offset, int64_t length, std::vector<nbd::AllocationRun>* runs) {
        return nbd::HandleBlockStatus(handle_, offset, length, nbd::kBlockStatusRunsAtOnce, runs);
      },
      size_);
  for (;;) {
    nbd::AllocationRun run;
    bool done = false;
    if (base::Error err = reader.Next(&run, &done)) {
      return base::Error::New(path_ + ": " + err.Text());
    }
    if (done) return {};
    extents->push_back(Piece{run.start, run.length, run.zero});
  }
}

base::Error LocalImage::Read(int64_t offset, int64_t length, char* into) {
  if (stream_) return ReadStream(offset, length, into);
  if (fd_ >= 0) return ReadFile(offset, length, into);
  std::vector<int64_t> cookies;
  base::Error err;
  for (int64_t at = 0; at < length && !err; at += kNbdReadRequest) {
    const int64_t n = std::min(kNbdReadRequest, length - at);
    const int64_t cookie =
        nbd_aio_pread(handle_, into + at, static_cast<size_t>(n),
                      static_cast<uint64_t>(offset + at), NBD_NULL_COMPLETION, 0);
    if (cookie == -1) {
      err = nbd::libnbdErrorf("nbd_aio_pread", "%s offset=%lld length=%lld", path_.c_str(),
                              static_cast<long long>(offset + at), static_cast<long long>(n));
    } else {
      cookies.push_back(cookie);
    }
  }
  // Every request issued is retired, even after a failure: `into` is theirs until then.
  for (const int64_t cookie : cookies) {
    int done = 0;
    while ((done = nbd_aio_command_completed(handle_, static_cast<uint64_t>(cookie))) == 0) {
      if (nbd_poll(handle_, -1) == -1) {
        done = -1;
        break;
      }
    }
    if (done == -1 && !err) {
      err = nbd::libnbdErrorf("nbd_pread", "%s offset=%lld length=%lld", path_.c_str(),
                              static_cast<long long>(offset), static_cast<long long>(length));
    }
  }
  return err;
}

base::Error LocalImage::ReadFile(int64_t offset, int64_t length, char* into) {
  while (length > 0) {
    const ssize_t n = ::pread(fd_, into, static_cast<size_t>(length), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // qemu-nbd sized the image from this file: a read that ends early means it shrank.
      const std::string why = n < 0 ? base::ErrnoDescription(errno) : "the file ends early";
      return base::Error::New(base::Format("cannot read %s at offset %lld: %s", path_.c_str(),
                                           static_cast<long long>(offset), why.c_str()));
    }
    into += n;
    offset += n;
    length -= n;
  }
  return {};
}

base::Error LocalImage::ReadStream(int64_t offset, int64_t length, char* into) {
  if (offset != position_) {
    return base::Error::New(base::Format("cannot read %s at offset %lld: it is read in order",
                                         path_.c_str(), static_cast<long long>(offset)));
  }
  while (length > 0) {
    const ssize_t n = ::read(fd_, into, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? base::ErrnoDescription(errno)
                                    : base::Format("it ended after %lld bytes, short of --size",
                                                   static_cast<long long>(position_));
      return base::Error::New("cannot read " + path_ + ": " + why);
    }
    into += n;
    position_ += n;
    length -= n;
  }
  return {};
}

base::Error LocalImage::Zero(int64_t offset, int64_t length) {
  // After the writes before it: a zero must not be overtaken by an earlier write.
  if (base::Error err = RetireWrites(0)) return err;
  for (int64_t at = offset; at < offset + length; at += kStatusSpan) {
    const int64_t n = std::min(kStatusSpan, offset + length - at);
    if (nbd_zero(handle_, static_cast<uint64_t>(n), static_cast<uint64_t>(at), 0) == -1) {
      return nbd::libnbdErrorf("nbd_zero", "%s offset=%lld length=%lld", path_.c_str(),
                               static_cast<long long>(at), static_cast<long long>(n));
    }
  }
  return {};
}

base::Error LocalImage::RetireWrites(int64_t keep) {
  while (!writes_.empty()) {
    Pending& w = writes_.front();
    int done = nbd_aio_command_completed(handle_, static_cast<uint64_t>(w.cookie));
    if (done == 0) {
      if (writing_ <= keep) break;
      if (nbd_poll(handle_, -1) == -1) done = -1;
      if (done == 0) continue;
    }
    if (done == -1 && !writeError_) {
      writeError_ = nbd::libnbdErrorf("nbd_pwrite", "%s offset=%lld length=%zu", path_.c_str(),
                                      static_cast<long long>(w.offset), w.data.size());
    }
    writing_ -= static_cast<int64_t>(w.data.size());
    spare_.push_back(std::move(w.data));
    writes_.pop_front();
  }
  return writeError_;
}

base::Error LocalImage::Write(int64_t offset, const char* data, size_t length) {
  if (writeError_) return writeError_;
  const auto n = static_cast<int64_t>(length);
  if (base::Error err = RetireWrites(kWriteBytesInFlight - n)) return err;
  std::vector<char> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(data, data + length);
  const int64_t cookie = nbd_aio_pwrite(handle_, copy.data(), copy.size(),
                                        static_cast<uint64_t>(offset), NBD_NULL_COMPLETION, 0);
  if (cookie == -1) {
    writeError_ = nbd::libnbdErrorf("nbd_aio_pwrite", "%s offset=%lld length=%zu", path_.c_str(),
                                    static_cast<long long>(offset), length);
    return writeError_;
  }
  writing_ += n;
  // The copy stays where the request reads it until the request is retired.
  writes_.push_back(Pending{cookie, offset, std::move(copy)});
  return RetireWrites(kWriteBytesInFlight);
}

base::Error LocalImage::Flush() {
  if (base::Error err = RetireWrites(0)) return err;
  if (nbd_flush(handle_, 0) == -1) return nbd::libnbdErrorf("nbd_flush", "%s", path_.c_str());
  return {};
}

}  // namespace vexlin::transfer
