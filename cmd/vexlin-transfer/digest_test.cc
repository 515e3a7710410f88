/*
 * Checks ImageDigest against a known SHA-256 value, and checks that the order in which pieces
 * arrive does not change the result.
 */
#include "cmd/vexlin-transfer/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::transfer {
namespace {

TEST(Digest, KnownValue) {
  ImageDigest d;
  d.AddData(0, "abc", 3);
  EXPECT_EQ(d.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, PiecesInAnyOrderGiveTheWholeImagesDigest) {
  std::string image = "head";
  image += std::string(3000000, '\0');
  image += "tail";
  ImageDigest whole;
  whole.AddData(0, image.data(), image.size());
  ImageDigest pieces;
  // This piece and the zeros are held until the head arrives; then all 4 + 3000000 + 4 bytes are
  // covered.
  pieces.AddData(3000004, "tail", 4);
  pieces.AddZeros(4, 3000000);
  EXPECT_EQ(pieces.Covered(), 0);
  pieces.AddData(0, "head", 4);
  EXPECT_EQ(pieces.Covered(), 3000008);
  EXPECT_EQ(pieces.Hex(), whole.Hex());
}

}  // namespace
}  // namespace vexlin::transfer
