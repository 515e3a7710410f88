// Disk images for tests, made and read with qemu-img: a file of a given size holding
// data only where asked, as raw or qcow2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlin::testing {

// Bytes of an image at an offset.
struct DataRun {
  int64_t offset;
  std::string bytes;
};

// Writes `path`: a raw image of `size` bytes, zero but for `runs`, with holes where
// nothing was written; for "qcow2", that image converted (qemu-img convert), so only
// the clusters that hold data are allocated. Throws when qemu-img fails.
void MakeImage(const std::string& path, const std::string& format, int64_t size,
               const std::vector<DataRun>& runs);

// The bytes of `path` that qemu-img map reports as data (allocated and not zero).
int64_t DataBytes(const std::string& path);

// Whether two images (in any formats) hold the same bytes: qemu-img compare.
bool SameContent(const std::string& a, const std::string& b, std::string* why);

}  // namespace vexlin::testing
