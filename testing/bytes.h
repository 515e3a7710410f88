// Test data: bytes whose place shows in their value, and a digest to compare them by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexlin::testing {

// The bytes nbdkit's pattern plugin serves at `offset`: every 8-byte word holds its
// own offset, big-endian.
std::string PatternBytes(int64_t offset, int64_t length);

// `n` pseudo-random bytes that differ with offset and `seed`, so that a misplaced or
// repeated piece shows.
std::string SeededBytes(size_t n, uint32_t seed);

// FNV-1a (64 bits) over `data`, continuing from `h`.
inline constexpr uint64_t kDigestStart = 14695981039346656037u;
uint64_t Digest(std::string_view data, uint64_t h = kDigestStart);

// The image checksum "sha256-blocks" of `image` in blocks of `block`, word for word as
// its definition says, with OpenSSL's one-shot digest: what the programs' own code is
// checked against.
std::string DefinedChecksum(std::string_view image, int64_t block);

}  // namespace vexlin::testing
