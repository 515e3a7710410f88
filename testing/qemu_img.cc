/*
 * Builds and inspects test disk images by running qemu-img as a child process. Content is first
 * written to a plain sparse file with pwrite, and formats other than raw are then converted from
 * that temporary file. The queries turn qemu-img's JSON map or exit status into a number or a
 * truth value.
 */
#include "testing/qemu_img.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sstream>
#include <stdexcept>

#include "testing/process.h"

namespace vexlin::testing {

void MakeImage(const std::string& path, const std::string& format, int64_t size,
               const std::vector<DataRun>& runs) {
  // For "qcow2", a `path` of d.img gets its bytes by way of d.img.raw, which is unlinked after the
  // conversion whether or not that succeeded.
  const std::string raw = format == "raw" ? path : path + ".raw";
  const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot make " + raw);
  for (const DataRun& r : runs) {
    if (::pwrite(fd, r.bytes.data(), r.bytes.size(), r.offset) !=
        static_cast<ssize_t>(r.bytes.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write " + raw);
    }
  }
  ::close(fd);
  if (format == "raw") return;
  std::string out;
  const int status = Run({"qemu-img", "convert", "-f", "raw", "-O", format, raw, path}, &out);
  ::unlink(raw.c_str());
  if (status != 0) throw std::runtime_error("qemu-img convert: " + out);
}

int64_t DataBytes(const std::string& path) {
  std::string out;
  if (Run({"qemu-img", "map", "--output=json", path}, &out) != 0) {
    throw std::runtime_error("qemu-img map: " + out);
  }
  int64_t data = 0;
  const boost::json::value map = boost::json::parse(out);
  for (const auto& v : map.as_array()) {
    const auto& e = v.as_object();
    // Whole extents are added, so the sum follows the image's allocation units and can exceed the
    // bytes written.
    if (e.at("data").as_bool() && !e.at("zero").as_bool())
      data += e.at("length").to_number<int64_t>();
  }
  return data;
}

bool SameContent(const std::string& a, const std::string& b, std::string* why) {
  // A nonzero status covers both differing images and a failed comparison; the text in `why` tells
  // them apart.
  return Run({"qemu-img", "compare", a, b}, why) == 0;
}

}  // namespace vexlin::testing
