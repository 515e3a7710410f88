/*
 * Settles the format an upload's source is read in. SourceFormat asks qemu-img through
 * ReadImageInfo, refuses an encrypted image, and accepts the answer unless it is a raw that nobody
 * asked for. Only then does ReadEnds fetch the file's first and last bytes for LookOfBytes to
 * match against known signatures. The format is already stored when that last check refuses the
 * file, so the returned error decides, not the output.
 */
#include "cmd/vexlin-transfer/source_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>

#include "cmd/vexlin-transfer/tool.h"
#include "internal/base/errno_text.h"

namespace vexlin::transfer {
namespace {

constexpr size_t kHead = 65536;
constexpr size_t kTail = 512;

// Magic bytes at an offset, and what they mean.
struct Magic {
  size_t offset;
  // The table gives lengths explicitly because a signature may contain a NUL, as that of xz does,
  // where a view made from the bare literal would end early.
  std::string_view bytes;
  const char* what;
  const char* advice;
};

constexpr const char* kUnpack = "unpack it first";
// Streams and archives that qemu reads only as raw bytes. An ISO 9660 image is not
// here: a CD's bytes are its disk. Formats qemu probes (qcow2, vmdk, vhdx, vdi, ...) are
// here only in their damaged forms, which qemu no longer recognises.
constexpr Magic kMagics[] = {
    {0, std::string_view("\x1f\x8b", 2), "a gzip stream", kUnpack},
    {0,
     std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     "an xz stream", kUnpack},
    {0, std::string_view("\x28\xb5\x2f\xfd", 4), "a zstd stream", kUnpack},
    {0, std::string_view("BZh", 3), "a bzip2 stream", kUnpack},
    {0, std::string_view("\x04\x22\x4d\x18", 4), "an lz4 stream", kUnpack},
    {0, std::string_view("PK\x03\x04", 4), "a zip archive", kUnpack},
    {0, std::string_view("7z\xbc\xaf\x27\x1c", 6), "a 7-Zip archive", kUnpack},
    {257, std::string_view("ustar", 5), "a tar archive (an OVA is one)", "unpack its disk first"},
    {0, std::string_view("KDMV", 4), "a VMDK extent qemu cannot read", "check the file"},
    {0, std::string_view("# Disk DescriptorFile", 21), "a VMDK descriptor qemu cannot read",
     "check it and its extents"},
};

// The size test comes first because substr throws when the offset lies past the end. The tar
// signature, 5 bytes at 257, needs at least 262 bytes.
bool At(std::string_view bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// The two ends may overlap: a 600-byte file gives a head of all 600 bytes and a tail of bytes 88
// to 599. Below 512 bytes the tail comes back empty.
base::Error ReadEnds(const std::string& path, std::string* head, std::string* tail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::New("cannot open " + path + ": " + base::ErrnoDescription(errno));
  }
  struct stat st {};
  head->resize(kHead);
  tail->resize(kTail);
  // A failed fstat is folded into n = -1, so that one check after the close reports it like a
  // failed read.
  ssize_t n = ::fstat(fd, &st) == 0 ? ::pread(fd, head->data(), kHead, 0) : -1;
  ssize_t t = 0;
  if (n >= 0 && st.st_size >= static_cast<off_t>(kTail)) {
    t = ::pread(fd, tail->data(), kTail, st.st_size - static_cast<off_t>(kTail));
  }
  // Saved before close, which may overwrite errno.
  const int readErrno = errno;
  ::close(fd);
  if (n < 0 || t < 0) {
    return base::Error::New("cannot read " + path + ": " + base::ErrnoDescription(readErrno));
  }
  // Cut to the bytes really read, so that the zeros resize filled in are not taken for the file's
  // content.
  head->resize(static_cast<size_t>(n));
  tail->resize(static_cast<size_t>(t));
  return {};
}

}  // namespace

base::Error ReadImageInfo(const std::string& path, const std::string& format, ImageInfo* info) {
  std::vector<std::string> args = {"qemu-img", "info", "--output=json"};
  if (!format.empty()) args.insert(args.end(), {"-f", format});
  args.push_back(path);
  std::string output;
  if (base::Error err = RunTool(args, &output)) {
    return base::Error::New("cannot read " + path + ": " + err.Text());
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(output, ec);
  // Output that does not parse, or is not an object, turns into null pointers here, so the single
  // test below covers it together with missing members.
  const boost::json::object* o = ec ? nullptr : v.if_object();
  const boost::json::value* name = o == nullptr ? nullptr : o->if_contains("format");
  const boost::json::value* size = o == nullptr ? nullptr : o->if_contains("virtual-size");
  if (name == nullptr || !name->is_string() || size == nullptr || !size->is_number()) {
    return base::Error::New("cannot read " + path + ": qemu-img info said no format and size");
  }
  info->format = std::string(name->get_string());
  info->virtualSize = size->to_number<int64_t>();
  const boost::json::value* encrypted = o->if_contains("encrypted");
  // A missing or non-boolean member counts as not encrypted.
  info->encrypted = encrypted != nullptr && encrypted->is_bool() && encrypted->get_bool();
  return {};
}

Look LookOfBytes(std::string_view head, std::string_view tail) {
  // The first match wins, and the tail is looked at only when the head matches nothing.
  for (const Magic& m : kMagics) {
    if (At(head, m.offset, m.bytes)) return Look{m.what, m.advice};
  }
  // A fixed VHD is its disk's bytes and a 512-byte footer; qemu probes only the
  // dynamic kind, whose copy of the footer comes first.
  if (At(tail, 0, "conectix")) return Look{"a fixed VHD image", "give --format vpc"};
  return {};
}

base::Error SourceFormat(const std::string& path, const std::string& given, std::string* format) {
  ImageInfo info;
  if (base::Error err = ReadImageInfo(path, given, &info)) return err;
  // This applies to a given format too, since it comes before the early return for one.
  if (info.encrypted) {
    return base::Error::New(path + " is an encrypted " + info.format +
                            " image: vexlin-transfer cannot give qemu-nbd its secret; "
                            "convert it to an unencrypted image first");
  }
  *format = info.format;
  // A gzip file probed as raw goes on to the signature check and is refused; the same file with
  // raw given returns here and is sent as it is.
  if (!given.empty() || info.format != "raw") return {};
  std::string head, tail;
  if (base::Error err = ReadEnds(path, &head, &tail)) return err;
  const Look look = LookOfBytes(head, tail);
  if (look.what.empty()) return {};
  return base::Error::New(path + " looks like " + look.what +
                          ", not a disk image, and qemu reads it only as raw bytes: " +
                          look.advice + ", or give --format raw to send its bytes as they are");
}

}  // namespace vexlin::transfer
