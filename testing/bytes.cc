/*
 * Computes test bytes by arithmetic and hashes them, so expected data can be rebuilt instead of
 * stored.
 */
#include "testing/bytes.h"

namespace vexlin::testing {

std::string PatternBytes(int64_t offset, int64_t length) {
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; i++) {
    uint64_t a = static_cast<uint64_t>(offset + i);
    uint64_t word = a - a % 8;
    // Picks the byte of `word` that sits at place a % 8, high byte first: for a = 0x1236, word is
    // 0x1230 and byte 6 is 0x12.
    s[static_cast<size_t>(i)] = static_cast<char>((word >> (8 * (7 - a % 8))) & 0xff);
  }
  return s;
}

std::string SeededBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The high byte is used because the low bits of this generator repeat quickly.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

uint64_t Digest(std::string_view data, uint64_t h) {
  for (unsigned char c : data) h = (h ^ c) * 1099511628211u;
  return h;
}

}  // namespace vexlin::testing
