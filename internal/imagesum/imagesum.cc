/*
 * Computes a SHA-256 over the digests of an image's blocks, without hashing the same run of zeros
 * twice. Checksum passes each digest on to its outer Sha256 in call order, and takes the digests
 * of zero blocks from ZeroDigests, which remembers them by length. A failure on the way clears
 * ok_, later steps then do nothing, and Finish reports it. A Sha256 needs Init before Update and
 * Final.
 */
#include "internal/imagesum/imagesum.h"

#include <openssl/err.h>

#include <algorithm>

namespace vexlin::imagesum {
namespace {

// Zeros fed to a zero block's digest, this much at a time.
constexpr size_t kZeroSourceBytes = size_t{1} << 20;
const unsigned char kZeroSource[kZeroSourceBytes] = {};

// Digests of zero blocks fed to the checksum at a time: a long run of holes costs one
// update per this many blocks, not one per block.
constexpr size_t kRepeatedDigests = 256;

}  // namespace

bool IsBlockSize(int64_t bytes) {
  // A power of two shares no bit with the number below it, while 3 MiB leaves 2 MiB set. Zero
  // would pass that test, but the lower bound refuses it.
  return bytes >= kBlockBytesLeast && bytes <= kBlockBytesMost && (bytes & (bytes - 1)) == 0;
}

// Fetched once per object: the implicit fetch of EVP_sha256() on every Init costs a
// lookup per block.
Sha256::Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

bool Sha256::Init() {
  // The constructor cannot report a failed fetch or allocation, so it shows here.
  return md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1;
}

bool Sha256::Update(const void* data, size_t n) { return EVP_DigestUpdate(ctx_, data, n) == 1; }

bool Sha256::UpdateZeros(int64_t n) {
  for (int64_t left = n; left > 0;) {
    const auto step = static_cast<size_t>(std::min<int64_t>(left, kZeroSourceBytes));
    if (!Update(kZeroSource, step)) return false;
    left -= static_cast<int64_t>(step);
  }
  return true;
}

bool Sha256::Final(Digest* out) {
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx_, out->data(), &n) == 1 && n == out->size();
}

bool ZeroDigests::Of(int64_t n, Digest* out) {
  if (auto it = known_.find(n); it != known_.end()) {
    *out = it->second;
    return true;
  }
  Sha256 sha;
  if (!sha.Init() || !sha.UpdateZeros(n) || !sha.Final(out)) return false;
  // Stored only after success, so a failed length is computed afresh next time.
  known_.emplace(n, *out);
  return true;
}

Checksum::Checksum(int64_t blockBytes) : block_(blockBytes) { ok_ = outer_.Init(); }

void Checksum::Add(const Digest& digest) {
  ok_ = ok_ && outer_.Update(digest.data(), digest.size());
}

void Checksum::AddZeroBlocks(int64_t count, int64_t lastBytes) {
  if (count <= 0) return;
  // A short last block has a digest of its own: count 4 with lastBytes 512 gives three whole
  // blocks and one tail.
  const int64_t whole = lastBytes == block_ ? count : count - 1;
  if (whole > 0) {
    Digest zero{};
    ok_ = ok_ && zeros_.Of(block_, &zero);
    std::array<Digest, kRepeatedDigests> repeated;
    repeated.fill(zero);
    // 600 whole blocks go in as updates of 256, 256 and 88 digests.
    for (int64_t left = whole; ok_ && left > 0;) {
      const auto step = static_cast<size_t>(std::min<int64_t>(left, repeated.size()));
      ok_ = outer_.Update(repeated.data(), step * sizeof(Digest));
      left -= static_cast<int64_t>(step);
    }
  }
  if (whole < count) {
    Digest tail{};
    ok_ = ok_ && zeros_.Of(lastBytes, &tail);
    Add(tail);
  }
}

bool Checksum::Finish(std::string* hex) {
  Digest sum{};
  // Final ends the outer digest, so Finish comes once, after the last block.
  if (!ok_ || !outer_.Final(&sum)) return false;
  *hex = Hex(sum);
  return true;
}

std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string EmptyChecksum() {
  Sha256 sha;
  Digest d{};
  if (!sha.Init() || !sha.Final(&d)) return {};
  return Hex(d);
}

std::string OpenSslReason() {
  // This text stands when OpenSSL has queued no error.
  char text[256] = "no reason given";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace vexlin::imagesum
