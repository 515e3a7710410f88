#include "cmd/vexlin-transfer/block_checksum.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "cmd/vexlin-transfer/interrupt.h"
#include "internal/base/mutex.h"
#include "internal/imagesum/imagesum.h"

namespace vexlin::transfer {
namespace {

using imagesum::Digest;

// The block buffers together stay within this (at least two buffers whatever the
// block size): 4 MiB blocks get the threads' count and two more, 64 MiB blocks two.
constexpr int64_t kBufferBudget = int64_t{128} << 20;
// Zero blocks waiting behind a block still hashing, before the reader waits too.
constexpr size_t kMostWaiting = 65536;
constexpr int kMostThreads = 4;
// What a hashing thread that reads for itself reads at a time: small enough that the
// bytes are still in its core's cache when they are hashed. With 512 KiB of L2 cache a
// core, 2 GiB from the page cache took 0.43 s in 128 KiB pieces, 0.59 s in 256 KiB
// and in 1 MiB pieces (4 threads).
constexpr int64_t kReadPiece = int64_t{128} << 10;

// The failure of a digest, with OpenSSL's reason.
base::Error DigestError(const char* what) {
  return base::Error::New(std::string("SHA-256 failed: ") + what + ": " +
                          imagesum::OpenSslReason());
}

// A run of one block's bytes, and whether the allocation lists it as zeros.
struct Part {
  int64_t offset;
  int64_t length;
  bool zero;
};

// The threads that hash blocks. A block handed over is a ticket; its digest is taken
// by the ticket, in whatever order the blocks finished.
class HashThreads {
 public:
  // `read` (which must outlive the threads) is for the blocks handed over unread.
  HashThreads(int threads, const ReadSource& read) : read_(read) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  // Stops after the blocks being hashed; those still queued are dropped.
  ~HashThreads() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  HashThreads(const HashThreads&) = delete;
  HashThreads& operator=(const HashThreads&) = delete;

  // Queues `length` bytes at `data`, which stay put until their ticket is taken.
  uint64_t Hash(const char* data, size_t length) { return Queue(Job{0, data, length, {}}); }
  // Queues a block to be read by the thread that hashes it, its zero parts not read.
  uint64_t ReadAndHash(std::vector<Part> parts) {
    return Queue(Job{0, nullptr, 0, std::move(parts)});
  }

  bool Finished(uint64_t ticket) {
    base::MutexLock lock(mu_);
    return results_.contains(ticket);
  }

  // Waits for the ticket's digest.
  base::Error Take(uint64_t ticket, Digest* digest) {
    base::UniqueLock lock(mu_);
    done_.wait(lock.Native(), [&]() REQUIRES(mu_) { return results_.contains(ticket); });
    auto it = results_.find(ticket);
    Result r = std::move(it->second);
    results_.erase(it);
    *digest = r.digest;
    return r.err;
  }

 private:
  struct Job {
    uint64_t ticket;
    const char* data;  // the block's bytes, or null: read `parts` first
    size_t length;
    std::vector<Part> parts;
  };
  struct Result {
    Digest digest{};
    base::Error err;
  };

  uint64_t Queue(Job job) {
    uint64_t ticket = 0;
    {
      base::MutexLock lock(mu_);
      ticket = next_++;
      job.ticket = ticket;
      jobs_.push_back(std::move(job));
    }
    work_.notify_one();
    return ticket;
  }

  // Feeds the block's parts to `ctx`, reading the data into `piece`; a failed read is
  // *err.
  bool FeedParts(imagesum::Sha256& sha, const std::vector<Part>& parts, std::vector<char>* piece,
                 base::Error* err) {
    for (const Part& p : parts) {
      if (p.zero) {
        if (!sha.UpdateZeros(p.length)) return false;
        continue;
      }
      for (int64_t at = p.offset; at < p.offset + p.length; at += kReadPiece) {
        const int64_t n = std::min(kReadPiece, p.offset + p.length - at);
        if ((*err = read_(at, n, piece->data()))) return false;
        if (!sha.Update(piece->data(), static_cast<size_t>(n))) return false;
      }
    }
    return true;
  }

  void Loop() {
    imagesum::Sha256 sha;
    std::vector<char> piece;
    for (;;) {
      Job job{};
      {
        base::UniqueLock lock(mu_);
        work_.wait(lock.Native(), [&]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.data == nullptr && piece.empty()) piece.resize(static_cast<size_t>(kReadPiece));
      Result r;
      base::Error readErr;
      const bool ok = sha.Init() &&
                      (job.data == nullptr ? FeedParts(sha, job.parts, &piece, &readErr)
                                           : sha.Update(job.data, job.length)) &&
                      sha.Final(&r.digest);
      if (readErr) {
        r.err = readErr;
      } else if (!ok) {
        r.err = DigestError("a block");
      }
      {
        base::MutexLock lock(mu_);
        results_.emplace(job.ticket, std::move(r));
      }
      done_.notify_all();
    }
  }

  base::Mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Result> results_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  const ReadSource& read_;
  std::vector<std::thread> threads_;  // started last, joined by the destructor
};

// Walks the allocation block by block. Bytes no extent covers count as data.
class AllocationWalk {
 public:
  explicit AllocationWalk(const std::vector<Piece>& extents) : extents_(extents) {}

  // The parts of [offset, offset + length), which follows the range asked before.
  void Parts(int64_t offset, int64_t length, std::vector<Part>* parts) {
    parts->clear();
    const int64_t end = offset + length;
    for (int64_t at = offset; at < end;) {
      while (next_ < extents_.size() && extents_[next_].End() <= at) ++next_;
      int64_t until = end;
      bool zero = false;
      if (next_ < extents_.size() && extents_[next_].offset <= at) {
        until = std::min(end, extents_[next_].End());
        zero = extents_[next_].zero;
      } else if (next_ < extents_.size()) {
        until = std::min(end, extents_[next_].offset);
      }
      if (!parts->empty() && parts->back().zero == zero) {
        parts->back().length += until - at;
      } else {
        parts->push_back(Part{at, until - at, zero});
      }
      at = until;
    }
  }

 private:
  const std::vector<Piece>& extents_;
  size_t next_ = 0;
};

// A block on its way into the checksum, in block order.
struct Slot {
  bool zero = false;
  Digest digest{};  // a data block's, once its ticket is taken
  uint64_t ticket = 0;
  int buffer = -1;  // the buffer a data block is hashed from
  int64_t dataBytes = 0;
  int64_t zeroBytes = 0;
};

class Checksummer {
 public:
  Checksummer(int64_t size, int64_t blockBytes, const ReadSource& read, const ChecksumWork& work)
      : size_(size),
        blockBytes_(blockBytes),
        read_(read),
        meter_(work.meter),
        concurrentReads_(work.concurrentReads),
        inFlightLimit_(static_cast<size_t>(std::clamp<int64_t>(
            kBufferBudget / blockBytes, 2, static_cast<int64_t>(std::max(work.threads, 1)) + 2))),
        sum_(blockBytes),
        threads_(std::max(work.threads, 1), read) {}

  base::Error Run(const std::vector<Piece>& extents, std::string* hex) {
    AllocationWalk walk(extents);
    std::vector<Part> parts;
    for (int64_t offset = 0; offset < size_; offset += blockBytes_) {
      if (Interrupted() != 0) return InterruptedError();
      const int64_t length = std::min(blockBytes_, size_ - offset);
      walk.Parts(offset, length, &parts);
      if (base::Error err = RetireFinished()) return err;
      if (parts.size() == 1 && parts[0].zero) {
        if (base::Error err = AddZeroBlock(length)) return err;
      } else if (base::Error err = AddDataBlock(offset, length, parts)) {
        return err;
      }
      if (meter_ != nullptr) meter_->Tick();
    }
    while (!order_.empty()) {
      if (base::Error err = RetireFront()) return err;
    }
    if (!sum_.Finish(hex)) return DigestError("the checksum");
    return {};
  }

 private:
  base::Error AddZeroBlock(int64_t length) {
    Slot slot;
    slot.zero = true;
    slot.zeroBytes = length;
    order_.push_back(slot);
    // A long run of holes behind one block still hashing waits for it.
    if (order_.size() > kMostWaiting) return RetireFront();
    return {};
  }

  base::Error AddDataBlock(int64_t offset, int64_t length, const std::vector<Part>& parts) {
    while (inFlight_ == inFlightLimit_) {
      if (base::Error err = RetireFront()) return err;
    }
    ++inFlight_;
    Slot slot;
    if (concurrentReads_) {
      for (const Part& p : parts) (p.zero ? slot.zeroBytes : slot.dataBytes) += p.length;
      slot.ticket = threads_.ReadAndHash(parts);
      order_.push_back(slot);
      return {};
    }
    int buffer = 0;
    if (!free_.empty()) {
      buffer = free_.back();
      free_.pop_back();
    } else {
      buffer = static_cast<int>(buffers_.size());
      buffers_.push_back(std::make_unique<char[]>(static_cast<size_t>(blockBytes_)));
    }
    char* into = buffers_[static_cast<size_t>(buffer)].get();
    slot.buffer = buffer;
    for (const Part& p : parts) {
      char* at = into + (p.offset - offset);
      if (p.zero) {
        std::memset(at, 0, static_cast<size_t>(p.length));
        slot.zeroBytes += p.length;
        continue;
      }
      if (base::Error err = read_(p.offset, p.length, at)) {
        free_.push_back(buffer);
        --inFlight_;
        return err;
      }
      slot.dataBytes += p.length;
    }
    slot.ticket = threads_.Hash(into, static_cast<size_t>(length));
    order_.push_back(slot);
    return {};
  }

  // Puts the blocks at the front whose digests are known into the checksum.
  base::Error RetireFinished() {
    while (!order_.empty() && (order_.front().zero || threads_.Finished(order_.front().ticket))) {
      if (base::Error err = RetireFront()) return err;
    }
    return {};
  }

  // Puts the first block into the checksum, waiting for its digest.
  base::Error RetireFront() {
    Slot slot = order_.front();
    order_.pop_front();
    if (slot.zero) {
      sum_.AddZeroBlocks(1, slot.zeroBytes);
    } else {
      base::Error err = threads_.Take(slot.ticket, &slot.digest);
      if (slot.buffer >= 0) free_.push_back(slot.buffer);
      --inFlight_;
      if (err) return err;
      sum_.Add(slot.digest);
    }
    if (meter_ != nullptr) {
      meter_->AddData(slot.dataBytes);
      meter_->AddZero(slot.zeroBytes);
    }
    return {};
  }

  const int64_t size_;
  const int64_t blockBytes_;
  const ReadSource& read_;
  ProgressMeter* meter_;
  const bool concurrentReads_;
  const size_t inFlightLimit_;  // data blocks read or being read, not yet in the checksum
  size_t inFlight_ = 0;
  imagesum::Checksum sum_;  // the digests in block order; notes its own failures
  std::deque<Slot> order_;  // blocks read, not yet in the checksum, in block order
  // The buffers outlive the threads that hash from them: declared before them, freed
  // after them.
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<int> free_;
  HashThreads threads_;  // reads with read_ and hashes into buffers_: destroyed first
};

}  // namespace

int ChecksumThreads() {
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  // One core is the reader's.
  return std::clamp(cores - 1, 1, kMostThreads);
}

base::Error ComputeChecksum(const std::vector<Piece>& extents, int64_t size, int64_t blockBytes,
                            const ReadSource& read, const ChecksumWork& work, std::string* hex) {
  if (!imagesum::IsBlockSize(blockBytes)) {
    return base::Error::New("invalid checksum block size " + std::to_string(blockBytes));
  }
  Checksummer sum(std::max<int64_t>(size, 0), blockBytes, read, work);
  return sum.Run(extents, hex);
}

}  // namespace vexlin::transfer
