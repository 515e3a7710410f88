// The image's allocation as its NBD server reports it (NBD block status, the
// base:allocation context): which parts hold data and which read as zeros; and, for a
// transfer that names a dirty bitmap, which parts changed since the bitmap began (the
// qemu:dirty-bitmap:NAME context qemu-nbd -B exports). The allocation extents, the
// dirty extents and the checksum of the transfer service read them through
// AllocationReader and DirtyReader, which ask the server in bounded pieces, so that
// memory stays small however fragmented the image is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct nbd_handle;

namespace vexlin::nbd {

class Session;

// The meta context the agent asks every server for when it dials.
inline constexpr const char* kAllocationContext = "base:allocation";
// The longest range one block-status request asks about: NBD counts are 32 bits.
inline constexpr int64_t kBlockStatusSpanBytes = int64_t{1} << 30;
// The most runs one block-status answer is taken with; the rest of the range is asked
// for again. Bounds the memory of a reader whatever the server answers.
inline constexpr size_t kBlockStatusRunsAtOnce = 4096;
// The flag of a changed block in a qemu:dirty-bitmap context.
inline constexpr uint32_t kDirtyFlag = 1;

// The meta context under which qemu exports the dirty bitmap `bitmap`.
std::string DirtyBitmapContext(std::string_view bitmap);

// What a dial asks of the server besides the connection and base:allocation.
struct DialOptions {
  // A dirty bitmap whose context the dial asks for too; empty: none.
  std::string dirtyBitmap;
  // Called (on the dialling thread, no lock held) when the server keeps the dial
  // waiting for its handshake for kCrowdedAfter, or does not take a transfer's further
  // connection: a server that serves a limited number of clients (qemu-nbd's --shared)
  // has none left. May be empty.
  std::function<void()> onCrowded;
};

// How long a handshake may keep a dial waiting before the server counts as crowded.
inline constexpr std::chrono::milliseconds kCrowdedAfter{1000};

// The error of a block-status request for a context the server did not agree to at
// the dial: "NBD server does not export CONTEXT". Recognise it with Is(ErrNotExported()).
const base::Error& ErrNotExported();

// One run of the image: `length` bytes from `start` that read as zeros (`zero`) or may
// hold data. A hole that the server does not promise reads as zeros is data.
struct AllocationRun {
  int64_t start = 0;
  int64_t length = 0;
  bool zero = false;
  int64_t End() const { return start + length; }
  bool SameKind(const AllocationRun& o) const { return zero == o.zero; }
};

// One run of the image as a backup sees it: changed since the bitmap began (`dirty`)
// or not, and reading as zeros (`zero`) or not.
struct DirtyRun {
  int64_t start = 0;
  int64_t length = 0;
  bool dirty = false;
  bool zero = false;
  int64_t End() const { return start + length; }
  bool SameKind(const DirtyRun& o) const { return dirty == o.dirty && zero == o.zero; }
  bool operator==(const DirtyRun&) const = default;
};

// The runs of both contexts over one range, each list in order from the same start (in
// `dirty`, `zero` says dirty): cut wherever either changes, adjacent runs of the same
// kind merged, up to where the shorter list ends.
std::vector<DirtyRun> MergeStatus(const std::vector<AllocationRun>& allocation,
                                  const std::vector<AllocationRun>& dirty);

// The allocation of [offset, offset + length) as the server behind `handle` reports it
// (one nbd_block_status): adjacent runs in order from `offset`, at most `most` of them,
// clipped to the range; they may end before it. A server without base:allocation gets
// one data run over the whole range. The caller keeps others off the handle meanwhile.
// Also what a program asks of an NBD server of its own (the transfer client's local
// images), through a MergingReader.
base::Error HandleBlockStatus(nbd_handle* handle, int64_t offset, int64_t length, size_t most,
                              std::vector<AllocationRun>* out);

// Walks [0, size) of an image in order, one merged run at a time: adjacent runs of the
// same kind come out as one, also across the server's answers. `ask` gives the runs of
// [offset, offset + length) in order from `offset`, at least one, which may end before
// the range does.
template <typename Run>
class MergingReader {
 public:
  using Ask = std::function<base::Error(int64_t offset, int64_t length, std::vector<Run>* runs)>;
  MergingReader(Ask ask, int64_t size) : ask_(std::move(ask)), size_(size) {}

  // The next run into *run; *done once the whole size has been covered (*run then
  // unchanged).
  base::Error Next(Run* run, bool* done);

 private:
  // Asks about the range after what is known; false at the end of the image.
  base::Error Fill(bool* more);

  const Ask ask_;
  const int64_t size_;
  int64_t asked_ = 0;  // the end of the runs taken from the server so far
  std::vector<Run> batch_;
  size_t next_ = 0;  // into batch_
};

// The allocation of a session's image. A server without base:allocation reports
// everything as data. The session must outlive the reader; a failure of the server has
// dropped its connection (Session::BlockStatus).
class AllocationReader : public MergingReader<AllocationRun> {
 public:
  AllocationReader(Session& session, int64_t size);
};

// The dirty bitmap `bitmap` of a session's image merged with its allocation
// (Session::DirtyStatus). The session must outlive the reader. ErrNotExported when the
// server does not export the bitmap, with the connection kept; any other failure has
// dropped it.
class DirtyReader : public MergingReader<DirtyRun> {
 public:
  DirtyReader(Session& session, int64_t size, std::string_view bitmap);
};

}  // namespace vexlin::nbd
