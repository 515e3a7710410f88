/*
 * Hashes an image whose pieces arrive out of order. next_ is the offset up to which bytes have
 * gone into the SHA-256 context: a piece starting there is hashed at once and releases the held
 * pieces that follow on from it, while one starting elsewhere waits in held_. Pieces must not
 * overlap, since a held one is released only when next_ equals its offset exactly.
 */
#include "cmd/vexlin-transfer/digest.h"

#include <algorithm>
#include <vector>

namespace vexlin::transfer {
namespace {

constexpr size_t kZeroBlock = 1 << 20;

}  // namespace

ImageDigest::ImageDigest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

ImageDigest::~ImageDigest() = default;

void ImageDigest::Take(const char* data, size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
  next_ += static_cast<int64_t>(size);
}

void ImageDigest::TakeZeros(int64_t length) {
  // One shared block serves runs of any length: 3000000 zeros are hashed as 1048576, 1048576 and
  // 902848 bytes.
  static const std::vector<char> kZeros(kZeroBlock);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, kZeroBlock));
    Take(kZeros.data(), n);
    length -= static_cast<int64_t>(n);
  }
}

void ImageDigest::TakeHeld() {
  // Each piece taken moves next_, so a whole chain of adjoining pieces goes in one call, up to the
  // first gap.
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    if (it->second.zeros > 0) {
      TakeZeros(it->second.zeros);
    } else {
      Take(it->second.data.data(), it->second.data.size());
    }
  }
}

void ImageDigest::AddData(int64_t offset, const char* data, size_t size) {
  if (size == 0) return;
  if (offset != next_) {
    held_[offset] = Held{std::string(data, size), 0};
    return;
  }
  Take(data, size);
  TakeHeld();
}

void ImageDigest::AddZeros(int64_t offset, int64_t length) {
  if (length <= 0) return;
  if (offset != next_) {
    held_[offset] = Held{std::string(), length};
    return;
  }
  TakeZeros(length);
  TakeHeld();
}

std::string ImageDigest::Hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), sum, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[sum[i] >> 4];
    hex += kHex[sum[i] & 15];
  }
  return hex;
}

}  // namespace vexlin::transfer
