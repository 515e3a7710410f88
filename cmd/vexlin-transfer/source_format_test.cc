/*
 * Exercises LookOfBytes and ToolMessage on strings built in memory, so the tests need neither
 * image files nor an installed qemu.
 */
#include "cmd/vexlin-transfer/source_format.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/vexlin-transfer/tool.h"

namespace vexlin::transfer {
namespace {

TEST(SourceFormat, KnownStreamsAndArchivesAreNamed) {
  std::string tar(512, '\0');
  tar.replace(257, 5, "ustar");
  std::string iso(65536, '\0');
  // 0x8001 is 32769, well within the 64 KiB head, so the case below shows that the mark is seen
  // and deliberately not refused.
  iso.replace(0x8001, 5, "CD001");
  std::string vhdFooter(512, '\0');
  vhdFooter.replace(0, 8, "conectix");
  struct Case {
    std::string head, tail;
    std::string what;  // empty: nothing known
  };
  // Explicit lengths keep the NULs in the gzip and xz heads. The 7-Zip literal ends at its NUL
  // when converted, which still leaves the whole 6-byte signature.
  const Case cases[] = {
      {std::string("\x1f\x8b\x08\0", 4), "", "a gzip stream"},
      {std::string("\xfd"
                   "7zXZ\0\0",
                   7),
       "", "an xz stream"},
      {"\x28\xb5\x2f\xfd\x24", "", "a zstd stream"},
      {"BZh91AY&SY", "", "a bzip2 stream"},
      {"\x04\x22\x4d\x18", "", "an lz4 stream"},
      {"PK\x03\x04\x14", "", "a zip archive"},
      {"7z\xbc\xaf\x27\x1c\0\x04", "", "a 7-Zip archive"},
      {tar, "", "a tar archive (an OVA is one)"},
      {"KDMV\x01", "", "a VMDK extent qemu cannot read"},
      {"# Disk DescriptorFile\nversion=1\n", "", "a VMDK descriptor qemu cannot read"},
      {std::string(4096, '\0'), vhdFooter, "a fixed VHD image"},
      // A disk's bytes: nothing to say.
      {std::string(4096, '\0'), std::string(512, '\0'), ""},
      {iso, std::string(512, '\0'), ""},
      {"\x1f", "", ""},  // too short for the magic
      {"", "", ""},
      {std::string("\xeb\x63\x90", 3) + std::string(509, '\0'), "", ""},  // a boot sector
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookOfBytes(c.head, c.tail).what, c.what) << c.what;
  }
  EXPECT_EQ(LookOfBytes(std::string(4096, '\0'), vhdFooter).advice, "give --format vpc");
}

TEST(SourceFormat, ToolMessagesBecomeOneLine) {
  EXPECT_EQ(ToolMessage("qemu-img", "qemu-img: Could not open 'x': No such file\n"),
            "Could not open 'x': No such file");
  // The blank line is dropped, and the prefix is stripped from each line after trimming, not just
  // from the first.
  EXPECT_EQ(ToolMessage("qemu-nbd", "qemu-nbd: first\n\n  qemu-nbd: second  \n"), "first; second");
  EXPECT_EQ(ToolMessage("qemu-nbd", "no prefix here\n"), "no prefix here");
  // RunTool relies on this empty result to put its own text in place of a silent failure.
  EXPECT_EQ(ToolMessage("qemu-nbd", " \n"), "");
}

}  // namespace
}  // namespace vexlin::transfer
