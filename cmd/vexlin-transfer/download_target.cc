/*
 * Turns a download's ranges into a finished target. Create picks one of four ways to write: pwrite
 * into a sparse file, writes through a LocalImage, writes and zeroing ioctls on a block device, or
 * sequential writes to a stream. Store and Zero then take ranges as they come; order matters only
 * for a stream, whose ranges pass through Emit and wait in waiting_ until next_ reaches them. A
 * run that worked ends with Finish; one that failed needs Discard, since the destructor closes
 * handles and drops the staging file but leaves the written file alone.
 */
#include "cmd/vexlin-transfer/download_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/tool.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {
namespace {

// The sector every format but raw counts its size in, and a device's zeroing unit.
constexpr int64_t kSector = 512;
// Zeros written to a stream, this much at a time.
constexpr size_t kZeroWrite = size_t{1} << 20;

base::Error SystemError(const std::string& what, int errnoValue) {
  return base::Error::New(what + ": " + base::ErrnoDescription(errnoValue));
}

// Where a compressed target's bytes wait, raw, for qemu-img convert.
std::string StagingPath(const std::string& path) { return path + ".vexlin-part"; }

// A new file beside `path`, in its directory, for the target to be renamed from.
base::Error MakeBeside(const std::string& path, std::string* beside, int* fd) {
  // mkostemp replaces the six X in place, so the name needs its own writable string and is handed
  // back only once the file exists.
  std::string name = path + ".vexlin-XXXXXX";
  *fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (*fd < 0) return SystemError("cannot create a file beside " + path, errno);
  ::fchmod(*fd, 0644);
  *beside = name;
  return {};
}

// Writes all of `data` at the stream's position.
base::Error WriteAll(int fd, const char* data, size_t length, const std::string& name) {
  // A pipe or a full buffer may take only part of the data, so the loop goes on from what was
  // accepted; a signal before any byte went just repeats the call.
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("cannot write " + name, errno);
    data += n;
    length -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Standard output belongs to the process and stays open. The staging file goes on success as well
// as on failure, since its bytes are of no use after the conversion.
DownloadTarget::~DownloadTarget() {
  image_.reset();
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  if (!compressFrom_.empty()) ::unlink(compressFrom_.c_str());
}

// A size of 1000 leaves 488 over 512 and is refused for qcow2, while 1024 passes, and so does 0.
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
  struct stat st {};
  // A stat that fails for whatever reason counts as "not there"; the open or create further down
  // then reports the real trouble.
  const bool exists = path != "-" && ::stat(path.c_str(), &st) == 0;
  const bool device = exists && S_ISBLK(st.st_mode);
  const bool stream = path == "-" || (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)));
  if ((device || stream) && (format != "raw" || compress)) {
    return base::Error::New(path + (device ? " is a block device" : " is a stream") +
                            ": it takes the image raw (nothing was written)");
  }
  if (device) {
    // Written in place: the device holds data of its own, so it is replaced only when
    // asked, and only when the image fits.
    if (!overwrite) return base::Error::New(path + " exists: give --overwrite to replace it");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SystemError("cannot open " + path, errno);
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      // The error is built before close, which could overwrite errno.
      base::Error err = SystemError("cannot size " + path, errno);
      ::close(fd);
      return err;
    }
    if (static_cast<int64_t>(bytes) < size) {
      ::close(fd);
      return base::Error::New(
          base::Format("%s holds %lld bytes, the transfer's image %lld (nothing was written)",
                       path.c_str(), static_cast<long long>(bytes), static_cast<long long>(size)));
    }
    // Path and written name are the same here, which is what makes Finish skip the rename. The
    // target owns the descriptor from now on.
    target->reset(new DownloadTarget(Kind::kDevice, path, path, fd, size));
    return {};
  }
  if (stream) {
    // Opening a FIFO for writing blocks until some process opens it for reading.
    const int fd = path == "-" ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SystemError("cannot open " + path, errno);
    target->reset(new DownloadTarget(Kind::kStream, path, path, fd, size));
    return {};
  }
  if (exists && !overwrite)
    return base::Error::New(path + " exists: give --overwrite to replace it");
  // A file replaced is written beside it first; a new one in place, O_EXCL making the
  // refusal of a file that appeared meanwhile and the creation one step.
  std::string written = path;
  int fd = -1;
  if (overwrite) {
    if (base::Error err = MakeBeside(path, &written, &fd)) return err;
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      return base::Error::New(path + " exists: give --overwrite to replace it");
    }
    if (fd < 0) return SystemError("cannot create " + path, errno);
  }
  // From here a failure removes the file it made.
  const auto failed = [&](const base::Error& err) {
    ::unlink(written.c_str());
    return base::Error::New(err.Text() + " (nothing was written)");
  };
  std::string staging;
  if (compress) {
    // qemu writes compressed clusters only whole and in order: the bytes go to a
    // sparse raw file first, which qemu-img convert compresses at the end.
    ::close(fd);
    // Built from the written name, so with --overwrite it carries the random part too. The empty
    // file at `written` stays in place as the one the conversion fills.
    staging = StagingPath(written);
    fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed(SystemError("cannot create " + staging, errno));
  }
  if (format == "raw" || compress) {
    // Extending an empty file allocates no blocks and makes it read as zeros throughout, which is
    // why Store and Zero may leave zero ranges unwritten.
    if (::ftruncate(fd, size) != 0) {
      base::Error err = SystemError("cannot size " + (compress ? staging : written), errno);
      ::close(fd);
      if (compress) ::unlink(staging.c_str());
      return failed(err);
    }
    target->reset(new DownloadTarget(Kind::kFile, path, written, fd, size));
    (*target)->compressFrom_ = staging;
    (*target)->format_ = format;
    return {};
  }
  ::close(fd);
  std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", format};
  // vpc rounds a size up to its disk geometry unless told to keep it.
  if (format == "vpc") create.insert(create.end(), {"-o", "force_size=on"});
  // qemu-img works by path, so it makes the image over the empty file created above, whose
  // descriptor is no longer needed.
  create.insert(create.end(), {written, std::to_string(size)});
  if (base::Error err = RunTool(create)) {
    return failed(base::Error::New("cannot create " + path + " as " + format + ": " + err.Text()));
  }
  std::unique_ptr<LocalImage> image;
  if (base::Error err = LocalImage::Open(written, format, LocalImage::Access::kWrite, &image)) {
    return failed(err);
  }
  // A format may round the size to its own geometry; an image of another size would not be a true
  // copy, so it is given up before any data is fetched.
  if (const int64_t made = image->Size(); made != size) {
    image.reset();
    return failed(base::Error::New(base::Format(
        "%s: qemu-img cannot make a %s image of %lld bytes, it made one of %lld", path.c_str(),
        format.c_str(), static_cast<long long>(size), static_cast<long long>(made))));
  }
  target->reset(new DownloadTarget(Kind::kImage, path, written, -1, size));
  (*target)->image_ = std::move(image);
  (*target)->format_ = format;
  return {};
}

// The offset is passed with each write, so runs may land in any order and a repeated one simply
// overwrites itself.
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

base::Error DownloadTarget::ZeroDevice(int64_t offset, int64_t length) {
  // The device zeroes whole sectors itself (unmapping them where it can); an unaligned
  // edge is written.
  static const std::vector<char> kZeros(static_cast<size_t>(kSector));
  const int64_t end = offset + length;
  // Rounds the start up and the end down to sectors. For offset 1000 and length 2000, `from` is
  // 1024 and `to` is 2560: 24 zeros are written, 1536 bytes zeroed by the ioctl, and 440 written.
  // The min and max cover a range inside one sector: for 100 and length 50 both become 150, so 50
  // zeros are written and no ioctl runs. Either edge is under 512 bytes, so kZeros is long enough.
  const int64_t from = std::min((offset + kSector - 1) / kSector * kSector, end);
  const int64_t to = std::max(end / kSector * kSector, from);
  if (from > offset) {
    if (base::Error err = WriteRun(offset, kZeros.data(), static_cast<size_t>(from - offset))) {
      return err;
    }
  }
  if (to > from) {
    // BLKZEROOUT takes a start and a length, both in bytes and both whole sectors.
    uint64_t range[2] = {static_cast<uint64_t>(from), static_cast<uint64_t>(to - from)};
    if (::ioctl(fd_, BLKZEROOUT, range) != 0) {
      return SystemError(base::Format("cannot zero %s at offset %lld", path_.c_str(),
                                      static_cast<long long>(from)),
                         errno);
    }
  }
  if (end > to) return WriteRun(to, kZeros.data(), static_cast<size_t>(end - to));
  return {};
}

base::Error DownloadTarget::Emit(int64_t offset, const char* data, int64_t length, bool zeros) {
  // A range stored again holds the same bytes: what went already is passed over.
  if (offset + length <= next_) return {};
  if (offset > next_) {
    // One entry per offset: if the same start comes again, the longer range is kept. Data is
    // copied because the caller's buffer is only lent for the call.
    Waiting& w = waiting_[offset];
    if (zeros) {
      w.zeros = std::max(w.zeros, length);
    } else if (static_cast<int64_t>(w.data.size()) < length) {
      w.data.assign(data, data + length);
    }
    return {};
  }
  // The range starts at or before next_ and ends after it. With next_ at 4096, a range at 3072 of
  // 2048 bytes skips 1024, writes 1024 and moves next_ to 5120.
  const int64_t skip = next_ - offset;
  if (zeros) {
    static const std::vector<char> kZeros(kZeroWrite);
    for (int64_t left = length - skip; left > 0;) {
      const auto n = static_cast<size_t>(std::min<int64_t>(left, kZeroWrite));
      if (base::Error err = WriteAll(fd_, kZeros.data(), n, path_)) return err;
      left -= static_cast<int64_t>(n);
    }
  } else if (base::Error err =
                 WriteAll(fd_, data + skip, static_cast<size_t>(length - skip), path_)) {
    return err;
  }
  next_ = offset + length;
  return {};
}

base::Error DownloadTarget::EmitWaiting() {
  // Each range written may bring next_ up to the following one, so the front is checked again. An
  // entry at or before next_ is written or dropped by Emit, not held again, so the loop ends.
  while (!waiting_.empty() && waiting_.begin()->first <= next_) {
    auto node = waiting_.extract(waiting_.begin());
    const Waiting& w = node.mapped();
    const bool zeros = w.data.empty();
    const int64_t length = zeros ? w.zeros : static_cast<int64_t>(w.data.size());
    if (base::Error err = Emit(node.key(), w.data.data(), length, zeros)) return err;
  }
  return {};
}

base::Error DownloadTarget::Store(int64_t offset, const char* data, size_t length) {
  if (kind_ == Kind::kStream) {
    if (base::Error err = Emit(offset, data, static_cast<int64_t>(length), false)) return err;
    return EmitWaiting();
  }
  base::Error err;
  int64_t done = 0;  // from `offset`: how far runs have been written, or zeroed
  // A device still holds old data, so the gaps between runs must be zeroed. With runs at 0 to 4096
  // and 8192 to 12288, the second call finds `done` at 4096 and zeroes up to 8192 first. After an
  // error the remaining calls write nothing.
  ForEachDataRun(data, length, offset, kHoleBlock, [&](size_t begin, size_t n) {
    if (!err && kind_ == Kind::kDevice && static_cast<int64_t>(begin) > done) {
      err = ZeroDevice(offset + done, static_cast<int64_t>(begin) - done);
    }
    if (!err) err = WriteRun(offset + static_cast<int64_t>(begin), data + begin, n);
    done = static_cast<int64_t>(begin + n);
  });
  // The callback sees only runs of data, so zeros after the last one, or a buffer of nothing but
  // zeros, are handled here.
  if (!err && kind_ == Kind::kDevice && done < static_cast<int64_t>(length)) {
    err = ZeroDevice(offset + done, static_cast<int64_t>(length) - done);
  }
  return err;
}

base::Error DownloadTarget::Zero(int64_t offset, int64_t length) {
  if (kind_ == Kind::kDevice) return ZeroDevice(offset, length);
  if (kind_ == Kind::kStream) {
    if (base::Error err = Emit(offset, nullptr, length, true)) return err;
    return EmitWaiting();
  }
  return {};
}

base::Error DownloadTarget::Finish() {
  switch (kind_) {
    case Kind::kStream:
      // A shortfall means a range never came, and whatever lay beyond the gap is still in
      // waiting_.
      if (next_ != size_) {
        return base::Error::New(base::Format("%s: %lld of %lld bytes came in order", path_.c_str(),
                                             static_cast<long long>(next_),
                                             static_cast<long long>(size_)));
      }
      finished_ = true;
      return {};
    case Kind::kImage: {
      base::Error err = image_->Flush();
      // Closed even when the flush failed, and before the rename, so that nothing has the file
      // open under its old name.
      image_.reset();
      if (err) return err;
      break;
    }
    case Kind::kFile:
    case Kind::kDevice: {
      const std::string& file = compressFrom_.empty() ? written_ : compressFrom_;
      // The sync comes before the rename, so the old file is not replaced by one whose data has
      // yet to reach the disk.
      if (compressFrom_.empty() && ::fsync(fd_) != 0) {
        return SystemError("cannot sync " + file, errno);
      }
      const int fd = fd_;
      // Cleared before close, so that the destructor cannot close the same number again if close
      // reports an error.
      fd_ = -1;
      if (::close(fd) != 0) return SystemError("cannot close " + file, errno);
      // The staging file needs no sync: convert reads it back from the page cache, and
      // flushes the image it writes when it closes it.
      if (!compressFrom_.empty()) {
        if (base::Error err = RunTool({"qemu-img", "convert", "-q", "-c", "-f", "raw", "-O",
                                       format_, compressFrom_, written_})) {
          return base::Error::New("cannot compress into " + path_ + ": " + err.Text());
        }
      }
      break;
    }
  }
  if (written_ != path_ && ::rename(written_.c_str(), path_.c_str()) != 0) {
    return SystemError("cannot rename " + written_ + " to " + path_, errno);
  }
  // Set only after the rename: a failure at an earlier step leaves it false, and Discard still
  // cleans up.
  finished_ = true;
  return {};
}

std::string DownloadTarget::Discard() {
  if (finished_) return path_ + " is complete";
  image_.reset();
  if (!compressFrom_.empty()) ::unlink(compressFrom_.c_str());
  // These return before the unlink below, which would otherwise remove the device node or the FIFO
  // itself, as written_ is the user's own path.
  switch (kind_) {
    case Kind::kDevice:
      return path_ + " holds part of the image";
    case Kind::kStream:
      return path_ + " got part of the image";
    case Kind::kFile:
    case Kind::kImage:
      break;
  }
  const bool removed = ::unlink(written_.c_str()) == 0;
  // Only the file beside the target was touched, so the old one stands whether or not the unlink
  // worked.
  if (written_ != path_) return path_ + " is unchanged";
  return removed ? "the incomplete " + path_ + " was removed" : path_ + " is incomplete";
}

}  // namespace vexlin::transfer
