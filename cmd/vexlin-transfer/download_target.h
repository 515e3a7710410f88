// Where a download's bytes go: a sparse raw file, or a qcow2 image written through
// qemu-nbd. Blocks that are all zeros are not written, so they stay holes (raw) or
// unallocated clusters (qcow2) whether the agent listed them as zero or not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/vexlin-transfer/local_image.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

class DownloadTarget {
 public:
  // Makes `path` an image of `size` bytes that reads as zeros, in `format` ("raw" or
  // "qcow2"). An existing file is refused unless `overwrite`, and then replaced.
  static base::Error Create(const std::string& path, const std::string& format, int64_t size,
                            bool overwrite, std::unique_ptr<DownloadTarget>* target);
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // Writes the blocks of `data` (the image's bytes at `offset`) that are not all zeros.
  base::Error Store(int64_t offset, const char* data, size_t length);
  // Makes everything stored durable (fsync, or an NBD flush) and closes the image.
  base::Error Finish();

 private:
  DownloadTarget(std::string path, int fd, std::unique_ptr<LocalImage> image);
  base::Error WriteRun(int64_t offset, const char* data, size_t length);

  std::string path_;
  int fd_;                             // raw: the file; -1 for qcow2
  std::unique_ptr<LocalImage> image_;  // qcow2: through qemu-nbd
};

// Removes an incomplete target after a failure; says whether it went.
bool RemoveTarget(const std::string& path);

}  // namespace vexlin::transfer
