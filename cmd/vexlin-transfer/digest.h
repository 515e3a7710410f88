// SHA-256 of a whole image, holes included, for --verify. Pieces of an image arrive in
// any order (requests in flight finish as they will); the digest takes them in order
// of offset, holding the few that come early.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vexlin::transfer {

class ImageDigest {
 public:
  ImageDigest();
  ~ImageDigest();
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;

  // The bytes at `offset`; copied when they come before the bytes ahead of them.
  void AddData(int64_t offset, const char* data, size_t size);
  // `length` zero bytes at `offset`.
  void AddZeros(int64_t offset, int64_t length);
  // The bytes taken in order so far.
  int64_t Covered() const { return next_; }
  // The digest in lower-case hex; call once, after the last piece.
  std::string Hex();

 private:
  struct Held {
    std::string data;   // empty for zeros
    int64_t zeros = 0;  // the length of a run of zeros
  };
  void Take(const char* data, size_t size);
  void TakeZeros(int64_t length);
  void TakeHeld();

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  int64_t next_ = 0;
  std::map<int64_t, Held> held_;  // by offset, all beyond next_
};

}  // namespace vexlin::transfer
