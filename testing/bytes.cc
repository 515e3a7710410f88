/*
 * Deterministic test data and digests, computed from the arguments alone, so any piece can be
 * regenerated or checked separately.
 */
#include "testing/bytes.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vexlin::testing {

std::string PatternBytes(int64_t offset, int64_t length) {
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; i++) {
    uint64_t a = static_cast<uint64_t>(offset + i);
    uint64_t word = a - a % 8;
    // The word's highest byte comes first: offset 510 lies in word 504 (0x1f8), at byte 6, so the
    // shift is 8 and the result 0x01.
    s[static_cast<size_t>(i)] = static_cast<char>((word >> (8 * (7 - a % 8))) & 0xff);
  }
  return s;
}

std::string SeededBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because this generator's low bits repeat after short periods.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

uint64_t Digest(std::string_view data, uint64_t h) {
  // Reading bytes as unsigned keeps values above 127 from sign-extending into the hash.
  for (unsigned char c : data) h = (h ^ c) * 1099511628211u;
  return h;
}

std::string DefinedChecksum(std::string_view image, int64_t block) {
  std::string digests;
  // `block` must not be 0, or `at` never advances. A short last block is hashed unpadded: 10 bytes
  // in fours give 4, 4, 2.
  for (size_t at = 0; at < image.size(); at += static_cast<size_t>(block)) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const size_t length = std::min(image.size() - at, static_cast<size_t>(block));
    if (EVP_Digest(image.data() + at, length, d, &n, EVP_sha256(), nullptr) != 1) return "";
    digests.append(reinterpret_cast<const char*>(d), n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(digests.data(), digests.size(), sum, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kDigits[sum[i] >> 4];
    hex += kDigits[sum[i] & 15];
  }
  return hex;
}

}  // namespace vexlin::testing
