// The requests of one transfer, kept in flight through libcurl's multi interface: N
// HTTP/1.1 connections, or N streams of one HTTP/2 connection. Pieces are issued in
// order of offset, each as one request. A request that fails in a way another attempt
// may mend (client::WorthRetrying: in transport, an answer cut short included, or a 5xx
// other than 501 that names no lasting cause) is made once more, after the Retry-After
// the agent asked for, if any, at most 5 s; any other failure, or a second one, ends
// the run with its error, and the requests still in flight are dropped. A GET the agent
// refuses with 416 "range too large" (its read limit is below the piece) is made again
// in pieces half as long, and every later GET is cut to that length too; this goes on
// down to 64 KiB (client::RangeTooLarge). SIGINT or SIGTERM (interrupt.h) ends the run
// with InterruptedError() within one poll's time-out.
//
// libcurl's callbacks and the store calls run on the calling thread; an upload's
// source is read ahead on a thread of its own (read_ahead.h), which only hands over
// whole pieces.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/progress.h"
#include "cmd/vexlin-transfer/read_ahead.h"
#include "internal/base/error.h"
#include "internal/client/agent.h"

namespace vexlin::transfer {

// Takes the `length` bytes a download received for `offset`.
using StoreData = std::function<base::Error(int64_t offset, const char* data, size_t length)>;
// Takes the bytes of `*run`, a download's for `offset`, leaving *run empty; its storage
// may be swapped for another buffer's, kept for the next run.
using StoreRun = std::function<base::Error(int64_t offset, std::vector<char>* run)>;
// Takes a zero piece of a download, which no request fetches.
using StoreHole = std::function<void(const Piece& piece)>;
// Takes `length` zeros at `offset`.
using StoreZeros = std::function<base::Error(int64_t offset, int64_t length)>;

class Pipeline {
 public:
  // `meter` (which may be null) counts finished pieces and must outlive the pipeline.
  Pipeline(const client::AgentOptions& agent, int64_t inFlight, ProgressMeter* meter);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sends an image of `size` bytes to `url`: each data piece as a PUT with
  // "Content-Range: bytes START-END/SIZE" and the bytes from `read`, each zero piece as
  // a PATCH {"op":"zero",...}. The flush is the caller's. `read` runs on the read-ahead
  // threads (`reading`), a few pieces ahead of the requests. With
  // `reading.detectZeroes`, a data piece's runs of zero blocks (DetectZeros) go as PATCH
  // zero too, counted as zero.
  base::Error Upload(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                     const ReadSource& read, const SourceReading& reading = {});

  // Fetches the data pieces of an image from `url` with ranged GETs, handing each to
  // `store` whole; zero pieces go to `hole` in their turn without a request.
  base::Error Download(const std::string& url, const std::vector<Piece>& pieces,
                       const StoreData& store, const StoreHole& hole);
  // As Download, but hands `store` the bytes as they arrive, in runs of up to 1 MiB
  // gathered in a buffer that `store` takes over (no copy), without holding the whole
  // piece; a retried request hands its bytes again, so `store` must take the same bytes
  // twice (a file write does). The Content-Range is checked before any byte goes.
  base::Error DownloadInPlace(const std::string& url, const std::vector<Piece>& pieces,
                              const StoreRun& store, const StoreHole& hole);

  // A download for a store that takes its bytes in order (a stream) holds what comes
  // early: no GET starts more than `window` bytes past the first one not yet done, so
  // that what it holds stays bounded however slow one request is.
  void KeepInOrder(int64_t window) { orderWindow_ = window; }

  // The bytes the PUTs or GETs carried, retries included.
  int64_t BytesMoved() const { return bytesMoved_; }
  // The bytes of data pieces that an upload found to be zeros and zeroed instead.
  int64_t ZerosDetected() const { return zerosDetected_; }

 private:
  struct Slot;
  enum class Kind { kPut, kZero, kGet };
  // A run of a data piece that was read, to go as its own request.
  struct PieceRun {
    Piece piece;
    const char* data = nullptr;  // into the read-ahead buffer; null for zeros
    int buffer = -1;
  };

  base::Error Run(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                  ReadAhead* source, const StoreData* store, const StoreRun* storeRun,
                  const StoreHole* hole);
  // Cuts a data piece that was read into its runs (DetectZeros), queued in `runs_`.
  void QueueRuns(const ReadAhead::Filled& filled, ReadAhead* source);
  // A PUT of a run is done with its bytes: the buffer goes back once all its runs are.
  void ReleaseRun(int buffer, ReadAhead* source);
  // Takes the requests in flight back from libcurl, unfinished.
  void Drop();
  // Sets `slot` up for its piece and hands it to libcurl.
  void Issue(Slot& slot, const std::string& url, int64_t size);
  // Judges a finished request: nothing on success, else its failure.
  client::Failure Judge(Slot& slot, CURLcode result);
  // A text that names the request: "PUT URL bytes 0-8388607/67108864".
  std::string Describe(const Slot& slot) const;

  client::AgentOptions agent_;
  CURLM* multi_;
  std::vector<std::unique_ptr<Slot>> slots_;
  ProgressMeter* meter_;
  bool upload_ = false;
  bool detectZeroes_ = false;
  std::deque<PieceRun> runs_;      // an upload's runs of pieces read, before pieces[next]
  std::map<int, int> bufferRuns_;  // read-ahead buffer: its PUTs not yet done
  bool inPlace_ = false;           // a download's bytes go to the store as they arrive
  std::string url_;
  int64_t bytesMoved_ = 0;
  int64_t zerosDetected_ = 0;
  int64_t maxGet_ = INT64_MAX;  // the longest range a GET asks for
  int64_t orderWindow_ = 0;     // KeepInOrder's window; 0 for none
};

}  // namespace vexlin::transfer
