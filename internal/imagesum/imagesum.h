// The image checksum "sha256-blocks", the one definition the agent's checksum route and
// the transfer client both compute:
//
//   cut the image's S bytes into blocks of B (a power of two from 64 KiB to 64 MiB, the
//   last block may be shorter); d_i = SHA-256(block i); checksum = SHA-256(d_0 || d_1
//   || ...) over the raw 32-byte digests; an empty image gives the SHA-256 of nothing.
//
// How the blocks are read and hashed side by side is each program's own; this is what
// they must agree on: the name, the block sizes, the digest of a block never read
// because its allocation lists it as zeros, and the combining in block order. A leaf
// over OpenSSL: errors are false and OpenSslReason() says why.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vexlin::imagesum {

inline constexpr const char* kAlgorithm = "sha256-blocks";
inline constexpr int64_t kBlockBytesLeast = int64_t{64} << 10;
inline constexpr int64_t kBlockBytesMost = int64_t{64} << 20;
inline constexpr int64_t kBlockBytesDefault = int64_t{4} << 20;

// A block size that the checksum is defined for.
bool IsBlockSize(int64_t bytes);

using Digest = std::array<unsigned char, 32>;

// One SHA-256 under way: a block's digest, or the checksum over them. Init starts it
// (again), so one object serves block after block.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool Init();
  bool Update(const void* data, size_t n);
  // `n` zero bytes, as if they had been read.
  bool UpdateZeros(int64_t n);
  bool Final(Digest* out);

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The digest of a block of `n` zero bytes, computed once per length (a checksum meets
// two: the whole blocks' and the short tail's).
class ZeroDigests {
 public:
  bool Of(int64_t n, Digest* out);

 private:
  std::map<int64_t, Digest> known_;
};

// The checksum of an image in blocks of `blockBytes`, fed the blocks in order.
class Checksum {
 public:
  explicit Checksum(int64_t blockBytes);

  // The digest of the next block.
  void Add(const Digest& digest);
  // The next `count` blocks read as zeros and are never read; the last of them is
  // `lastBytes` long (the block size, or the image's short tail).
  void AddZeroBlocks(int64_t count, int64_t lastBytes);
  // The checksum in lower-case hex; false when any step failed in OpenSSL.
  bool Finish(std::string* hex);

 private:
  const int64_t block_;
  Sha256 outer_;
  bool ok_;
  ZeroDigests zeros_;
};

// 64 lower-case hex digits.
std::string Hex(const Digest& digest);

// The checksum of an empty image: the SHA-256 of nothing, in hex.
std::string EmptyChecksum();

// The text of OpenSSL's latest error on this thread, for a failed digest.
std::string OpenSslReason();

}  // namespace vexlin::imagesum
