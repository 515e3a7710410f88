// Where a download's bytes go: a sparse raw file, or an image of any format qemu-img
// creates, written through qemu-nbd; a compressed qcow2 image is written raw first and
// converted at the end. Blocks that are all zeros are not written, so they stay holes
// (raw) or unallocated clusters whether the agent listed them as zero or not.
//
// With --overwrite a file is written beside its target (TARGET.vexlin-XXXXXX, in the
// same directory) and renamed onto it once complete: a failure or an interrupt leaves
// the old file as it was. A block device is written in place (its zero runs zeroed),
// and "-", a character device or a FIFO takes the image raw and in order, as a stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/local_image.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

class DownloadTarget {
 public:
  // Makes `path` an image of `size` bytes that reads as zeros, in `format`, with
  // compressed clusters when `compress`. An existing file or block device is refused
  // unless `overwrite`; a size the format cannot hold is refused first, and so is a
  // format other than raw for a device or a stream.
  static base::Error Create(const std::string& path, const std::string& format, int64_t size,
                            bool overwrite, bool compress, std::unique_ptr<DownloadTarget>* target);
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // Whether the bytes must come in order of offset, each once: a stream. Store and Zero
  // still take them out of order, holding what comes early.
  bool Ordered() const { return kind_ == Kind::kStream; }

  // Writes the blocks of `data` (the image's bytes at `offset`) that are not all zeros
  // (a device's zero blocks are zeroed, a stream gets every byte). A range stored again
  // (a retried request) holds the same bytes.
  base::Error Store(int64_t offset, const char* data, size_t length);
  // The image reads as zeros at [offset, offset + length): what a file or a new image
  // already does; a device and a stream are given the zeros.
  base::Error Zero(int64_t offset, int64_t length);
  // Makes everything stored durable (fsync, an NBD flush, or qemu-img convert's own),
  // closes the image and, when it was written beside its target, renames it onto it.
  base::Error Finish();
  // After a failure: removes what the download made and says what became of the target,
  // for the error line ("the incomplete T was removed", "T is unchanged", ...).
  std::string Discard();

 private:
  enum class Kind { kFile, kImage, kDevice, kStream };

  DownloadTarget(Kind kind, std::string path, std::string written, int fd, int64_t size)
      : kind_(kind), path_(std::move(path)), written_(std::move(written)), fd_(fd), size_(size) {}
  base::Error WriteRun(int64_t offset, const char* data, size_t length);
  base::Error ZeroDevice(int64_t offset, int64_t length);
  // Writes a stream's range when its turn has come, or keeps it until then.
  base::Error Emit(int64_t offset, const char* data, int64_t length, bool zeros);
  // Writes what waited and whose turn has come.
  base::Error EmitWaiting();

  const Kind kind_;
  const std::string path_;     // the target as the user named it
  const std::string written_;  // what is written: the target, or a file beside it
  int fd_;                     // a raw file, a device, a stream; -1 otherwise
  const int64_t size_;
  std::unique_ptr<LocalImage> image_;  // other formats: through qemu-nbd
  std::string compressFrom_;           // the staging file of a compressed target
  std::string format_;
  bool finished_ = false;

  // A stream: where the next byte goes, and what came before its turn.
  struct Waiting {
    std::vector<char> data;  // empty for zeros
    int64_t zeros = 0;
  };
  int64_t next_ = 0;
  std::map<int64_t, Waiting> waiting_;
};

// Whether a target of `format` can hold an image of `size` bytes: every format but raw
// counts whole 512-byte sectors. The refusal says why.
base::Error CheckTargetSize(const std::string& path, const std::string& format, int64_t size);

}  // namespace vexlin::transfer
