// The data pieces of an upload, read from the source ahead of the requests that send
// them, on a thread of its own: while the connections send, the next pieces are being
// read, and a connection that frees finds its next piece waiting. Memory is bounded:
// at most `buffers` buffers of the largest data piece, each reused once its piece has
// been sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace vexlin::transfer {

// Fills `into` with `length` bytes of the source at `offset`.
using ReadSource = std::function<base::Error(int64_t offset, int64_t length, char* into)>;

class ReadAhead {
 public:
  // A piece that has been read: its bytes stay valid until Release(buffer).
  struct Filled {
    Piece piece;
    const char* data = nullptr;
    int buffer = -1;
  };

  // Starts reading the data pieces of `pieces`, in order, with `read`. `ready` is called
  // on the reader's thread after each piece is read or fails, to wake whoever waits in
  // Take().
  ReadAhead(const std::vector<Piece>& pieces, int64_t buffers, ReadSource read,
            std::function<void()> ready);
  // Stops the reader after the read it is in, if any, and waits for it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next data piece in order, without waiting: true with `filled` set when it has
  // been read, false when it has not been read yet. A failed read is its error, once it
  // is the next piece.
  base::Error Take(Filled* filled, bool* taken);
  // Gives a taken piece's buffer back for a later piece.
  void Release(int buffer);

 private:
  void Loop();

  std::vector<Piece> pieces_;  // the data pieces only
  ReadSource read_;
  std::function<void()> ready_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // made as the reader first needs them
  size_t bufferSize_ = 0;
  size_t bufferLimit_ = 0;

  base::Mutex mu_;
  std::condition_variable changed_;
  std::vector<int> free_ GUARDED_BY(mu_);
  std::deque<Filled> filled_ GUARDED_BY(mu_);  // in order of offset
  base::Error error_ GUARDED_BY(mu_);          // the read that failed; the reader ends
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace vexlin::transfer
