// Where a download's bytes go: a sparse raw file, or an image of any format qemu-img
// creates, written through qemu-nbd; a compressed qcow2 image is written raw first and
// converted at the end. Blocks that are all zeros are not written, so they stay holes
// (raw) or unallocated clusters whether the agent listed them as zero or not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/vexlin-transfer/local_image.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

class DownloadTarget {
 public:
  // Makes `path` an image of `size` bytes that reads as zeros, in `format`, with
  // compressed clusters when `compress`. An existing file is refused unless
  // `overwrite`, and then replaced; a size the format cannot hold is refused first.
  static base::Error Create(const std::string& path, const std::string& format, int64_t size,
                            bool overwrite, bool compress, std::unique_ptr<DownloadTarget>* target);
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // Writes the blocks of `data` (the image's bytes at `offset`) that are not all zeros.
  base::Error Store(int64_t offset, const char* data, size_t length);
  // Makes everything stored durable (fsync, an NBD flush, or qemu-img convert's own)
  // and closes the image.
  base::Error Finish();

 private:
  DownloadTarget(std::string path, int fd, std::unique_ptr<LocalImage> image,
                 std::string compressFrom);
  base::Error WriteRun(int64_t offset, const char* data, size_t length);

  std::string path_;
  int fd_;                             // the raw file (or staging file); -1 otherwise
  std::unique_ptr<LocalImage> image_;  // other formats: through qemu-nbd
  std::string compressFrom_;           // the staging file of a compressed target
  std::string format_;
};

// Whether a target of `format` can hold an image of `size` bytes: every format but raw
// counts whole 512-byte sectors. The refusal says why.
base::Error CheckTargetSize(const std::string& path, const std::string& format, int64_t size);

// Removes an incomplete target (and a compressed one's staging file) after a failure;
// says whether the target went.
bool RemoveTarget(const std::string& path);

}  // namespace vexlin::transfer
