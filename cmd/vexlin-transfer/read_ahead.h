// The data pieces of an upload, read from the source ahead of the requests that send
// them, on threads of their own: while the connections send, the next pieces are being
// read, and a connection that frees finds its next piece waiting. A source that takes
// reads from several threads at once (a raw file) is read by a few; any other by one,
// in order. Memory is bounded: at most `buffers` buffers of the largest data piece,
// each reused once its piece has been sent. With zero detection, the reader that read a
// piece also cuts it into its runs (DetectZeros), so the request loop only sends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace vexlin::transfer {

// Fills `into` with `length` bytes of the source at `offset`.
using ReadSource = std::function<base::Error(int64_t offset, int64_t length, char* into)>;

// How an upload's source is read.
struct SourceReading {
  int threads = 1;            // readers at once; 1 for a source read in order
  bool detectZeroes = false;  // cut each piece into its runs once read
};

class ReadAhead {
 public:
  // A piece that has been read: its bytes stay valid until Release(buffer).
  struct Filled {
    Piece piece;
    const char* data = nullptr;
    int buffer = -1;
    std::vector<Piece> runs;  // with zero detection: the piece's runs, in order
  };

  // Starts reading the data pieces of `pieces` with `read`. `ready` is called on a
  // reader's thread after each piece is read or fails, to wake whoever waits in Take().
  ReadAhead(const std::vector<Piece>& pieces, int64_t buffers, ReadSource read,
            std::function<void()> ready, SourceReading reading = {});
  // Stops the readers after the reads they are in, if any, and waits for them.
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
  const bool detect_;
  size_t bufferSize_ = 0;
  size_t bufferLimit_ = 0;

  base::Mutex mu_;
  std::condition_variable changed_;
  // Made as the readers first need them; a buffer stays put once made.
  std::vector<std::unique_ptr<char[]>> buffers_ GUARDED_BY(mu_);
  std::vector<int> free_ GUARDED_BY(mu_);
  size_t nextRead_ GUARDED_BY(mu_) = 0;                   // the piece the next reader takes
  size_t nextTake_ GUARDED_BY(mu_) = 0;                   // the piece Take hands out next
  std::map<size_t, Filled> filled_ GUARDED_BY(mu_);       // read, by piece
  std::map<size_t, base::Error> failed_ GUARDED_BY(mu_);  // reads that failed, by piece
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // started last, joined by the destructor
};

}  // namespace vexlin::transfer
