// A local image file, reached through libnbd from a qemu-nbd that libnbd starts for it
// by systemd socket activation: qemu reads and writes the image formats, this client
// sees a plain NBD export. qemu-nbd serves this one connection and ends with it.
// A raw image opened for reading is read with pread from the file itself: its bytes are
// the image's, and a read through qemu-nbd costs two more copies and qemu's fresh
// buffer per request. Its allocation still comes from qemu-nbd, but its size is the
// file's own: qemu-nbd rounds it up to whole 512-byte sectors.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "internal/base/error.h"

struct nbd_handle;

namespace vexlin::transfer {

class LocalImage {
 public:
  enum class Access { kRead, kWrite };

  // Starts qemu-nbd for `path` in `format` (any qemu-nbd reads) and connects to it.
  static base::Error Open(const std::string& path, const std::string& format, Access access,
                          std::unique_ptr<LocalImage>* image);
  // A raw image of `size` bytes read once, in order, from `fd` (standard input, named
  // `name`): all of it is data, and it is read only from where the last read ended.
  static std::unique_ptr<LocalImage> OpenStream(int fd, const std::string& name, int64_t size);
  // Disconnects, which ends qemu-nbd, and waits for it.
  ~LocalImage();
  LocalImage(const LocalImage&) = delete;
  LocalImage& operator=(const LocalImage&) = delete;

  int64_t Size() const { return size_; }

  // The image's allocation as qemu reports it (NBD block status, base:allocation):
  // pieces over [0, Size()), zero where the image reads as zeros. An export without
  // allocation information is one data piece.
  base::Error Extents(std::vector<Piece>* extents);

  base::Error Read(int64_t offset, int64_t length, char* into);
  // Whether Read may be called from several threads at once: a raw image read with
  // pread is; reads through qemu-nbd share one libnbd handle and are not.
  bool ConcurrentReads() const { return fd_ >= 0 && !stream_; }
  // Writes a copy of `data` at `offset`: several writes are in flight to qemu-nbd at
  // once (kWriteBytesInFlight), so a failure may be that of an earlier write, returned
  // by a later Write or by Flush. One thread at a time.
  base::Error Write(int64_t offset, const char* data, size_t length);
  // Makes the range read as zeros in the image itself (NBD write zeroes, never a trim): in
  // an overlay its backing file no longer shows through there. After the writes before it.
  base::Error Zero(int64_t offset, int64_t length);
  // Waits for the writes in flight, then makes them durable.
  base::Error Flush();

 private:
  LocalImage(nbd_handle* handle, int fd, std::string path, int64_t size)
      : handle_(handle), fd_(fd), path_(std::move(path)), size_(size) {}

  base::Error ReadFile(int64_t offset, int64_t length, char* into);
  // Retires the writes that have completed, and waits for more until no more than
  // `keep` bytes are in flight; the first failure, if any.
  base::Error RetireWrites(int64_t keep);
  base::Error ReadStream(int64_t offset, int64_t length, char* into);

  nbd_handle* handle_;  // null for a stream
  int fd_;              // a raw image read directly; -1 when reads go through qemu-nbd
  bool stream_ = false;
  int64_t position_ = 0;  // a stream: where the next read starts
  // Writes in flight: their cookies and the copies they are written from.
  struct Pending {
    int64_t cookie;
    int64_t offset;
    std::vector<char> data;
  };
  std::deque<Pending> writes_;
  std::vector<std::vector<char>> spare_;  // copies done with, for the next writes
  int64_t writing_ = 0;                   // bytes in flight
  base::Error writeError_;                // the first write that failed
  std::string path_;
  int64_t size_;
};

}  // namespace vexlin::transfer
