// The NBD commands of nbdkit's clients carried out on one transfer's image through the
// agent's image API, independent of nbdkit's own calls (plugin.cc makes those).
//
// One Bridge per process, for the image URL it was started with; one ImageExport per
// NBD connection. Every request borrows a line of the Bridge's pool, so any number of
// threads may call any export at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/client/agent.h"
#include "internal/client/extents.h"
#include "plugins/nbdkit/extent_map.h"
#include "plugins/nbdkit/line_pool.h"

namespace vexlin::nbdkit {

// What the plugin was started with.
struct Settings {
  std::string url;             // the transfer's image URL
  client::AgentOptions agent;  // TLS trust, stall limit, User-Agent
  // Lines to the agent, at most. NBD clients ask for small pieces (nbdcopy 256 KiB),
  // each a request of its own: eight in flight keep an agent as busy as
  // vexlin-transfer's four of 8 MiB (bench/bridge_bench.sh).
  int connections = 8;
};

// The first range a read asks for: the agent's default read limit. An agent started
// with a smaller one answers 416 "range too large" and the line halves it.
inline constexpr int64_t kFirstReadRange = 8 << 20;

class Bridge {
 public:
  explicit Bridge(const Settings& settings);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  LinePool& Lines() { return lines_; }

  // Counts the writes of every connection (PUT, zero, trim), done or failed: an
  // export's extents are good only while this count stays what it was when they were
  // asked for, since any write through the agent may change the image's allocation.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }
  void NoteWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  LinePool lines_;
  std::atomic<uint64_t> writes_{0};
};

class ImageExport {
 public:
  // Asks the agent for the transfer's extents and, unless `readOnly`, whether it takes
  // writes (a PATCH that zeroes nothing, which a transfer for download refuses with
  // 403). The size of a writable export is the end of the extents (what an upload
  // transfer knows of its size); that of a read-only one the total of a one-byte read's
  // "Content-Range", the transfer's own size, as vexlin-transfer reads it. A missing transfer, an
  // agent that does not answer or any other failure fails the open. `bridge` must outlive the
  // export.
  static client::Failure Open(Bridge& bridge, bool readOnly, std::unique_ptr<ImageExport>* out);

  int64_t Size() const { return size_; }
  bool Writable() const { return writable_; }

  // GETs of at most kFirstReadRange bytes (fewer after a 416 "range too large").
  client::Failure Read(int64_t offset, uint32_t length, char* into);
  // PUT with "Content-Range"; with `fua`, a PATCH flush once it is done.
  client::Failure Write(int64_t offset, const char* data, uint32_t length, bool fua);
  // PATCH zero and PATCH trim (the agent zeroes for both); with `fua`, then a flush.
  client::Failure Zero(int64_t offset, uint32_t length, bool fua);
  client::Failure Trim(int64_t offset, uint32_t length, bool fua);
  // PATCH flush: every write the agent answered before it, on every connection,
  // since all of them go through the transfer's one NBD session on the agent. On a
  // read-only export nothing is sent, and it succeeds.
  client::Failure Flush();
  // Where [offset, offset + length) holds data and where zeros, from the agent's
  // allocation answer ("?context=allocation") or, from an agent that has none, the
  // registered extents; kept until any write of the process. Never fails: without an
  // answer every byte is data.
  std::vector<client::Extent> Extents(int64_t offset, uint32_t length, bool one);

 private:
  ImageExport(Bridge& bridge, std::vector<client::Extent> registered, int64_t size, bool writable)
      : bridge_(bridge), registered_(std::move(registered)), size_(size), writable_(writable) {}
  // The map for the extents answers now: the allocation, else the registered list.
  ExtentMap MapNow();

  Bridge& bridge_;
  const std::vector<client::Extent> registered_;  // the plain extents answer at the open
  const int64_t size_;
  const bool writable_;

  base::Mutex mapMu_;
  bool haveMap_ GUARDED_BY(mapMu_) = false;
  uint64_t mapWrites_ GUARDED_BY(mapMu_) = 0;  // Bridge::Writes() when the map was asked for
  ExtentMap map_ GUARDED_BY(mapMu_);
};

}  // namespace vexlin::nbdkit
