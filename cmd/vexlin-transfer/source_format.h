// What format an upload's source is in, as qemu itself sees it (qemu-img info), and the
// refusal of a file that qemu can take only as raw bytes while it plainly is something
// else: a compressed stream or an archive would otherwise land on the disk as its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vexlin::transfer {

// What qemu-img info says of an image.
struct ImageInfo {
  std::string format;       // "raw", "qcow2", "vmdk", ...
  int64_t virtualSize = 0;  // the disk's size
  bool encrypted = false;
};

// qemu-img info --output=json of `path`, read with `format` when not empty, else with
// qemu's probe. Fails with qemu-img's own reason (a missing backing file, a lock held
// by another process, not an image of that format).
base::Error ReadImageInfo(const std::string& path, const std::string& format, ImageInfo* info);

// What the first (and last) bytes of a file say it is when they are not a disk: "a gzip
// stream", "a fixed VHD image", ...; `advice` what to do instead. Empty when they say
// nothing known. `head` is the file's first 64 KiB or less, `tail` its last 512 bytes.
struct Look {
  std::string what;
  std::string advice;
};
Look LookOfBytes(std::string_view head, std::string_view tail);

// The format to read an upload's source in: `given` when not empty, else qemu's probe,
// refused when that is raw and the bytes look like one of LookOfBytes's.
base::Error SourceFormat(const std::string& path, const std::string& given, std::string* format);

}  // namespace vexlin::transfer
