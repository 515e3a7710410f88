#include "internal/server/block_checksum.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/imagesum/imagesum.h"
#include "internal/nbd/block_status.h"
#include "internal/nbd/piece_taker.h"

namespace vexlin::server {
namespace {

using imagesum::Digest;
using Md = imagesum::Sha256;

// Small blocks travel several to a read: one NBD request per 64 KiB block would cost
// more in round trips than the hashing itself.
constexpr int64_t kPieceBytesLeast = int64_t{4} << 20;
// What the buffers of one checksum aim to stay under; between 3 and 8 of them.
constexpr int64_t kChecksumBufferTarget = int64_t{32} << 20;
constexpr size_t kBuffersLeast = 3;
constexpr size_t kBuffersMost = 8;
// How often a piece that waits for a buffer looks whether its client is still there.
constexpr auto kGoneCheckEvery = std::chrono::milliseconds(50);
// Allocation runs walked between two looks at the client.
constexpr int kRunsBetweenGoneChecks = 256;

base::Error ErrHashing() {
  return base::Error::New("sha256 failed: the digest could not be computed");
}
base::Error ErrClientGone() { return base::Error::New("checksum given up: the client went away"); }

// Where the blocks stand, in image order: a run of zero blocks, or the blocks of one
// piece read (a block larger than a piece: the one block its pieces make up).
struct Entry {
  bool zero = false;
  int64_t blocks = 0;
  int64_t lastBytes = 0;        // the length of the last block
  std::vector<Digest> digests;  // data: one per block, once ready
  bool ready = false;
  // A block that spans pieces: its digest so far, and whether a piece of it is being
  // hashed (the next one waits, as the bytes must go in in order).
  std::unique_ptr<Md> partial;
  bool busy = false;
};

class Walk : public nbd::PieceTaker {
 public:
  Walk(nbd::Session& session, int64_t size, int64_t blockBytes, HashPool& pool,
       const std::function<bool()>& gone, const std::function<void()>& moved,
       std::vector<nbd::DataBuffer> buffers, const ChecksumBuffers& layout)
      : session_(session),
        size_(size),
        block_(blockBytes),
        pool_(pool),
        gone_(gone),
        moved_(moved),
        pieceBytes_(layout.bytes),
        outer_(blockBytes) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (i < layout.reading) {
        reading_.push_back(std::move(buffers[i]));
      } else {
        free_.push_back(std::move(buffers[i]));
      }
    }
  }
  ~Walk() override { AwaitTasks(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  ChecksumOutcome Run();
  base::Error Take(int64_t offset, int64_t n, nbd::DataBuffer* buf) override;

 private:
  // The blocks of one allocation run, as far as it decides them.
  base::Error Classify(const nbd::AllocationRun& run);
  // `count` blocks from `start`, data or zero.
  base::Error Emit(int64_t start, int64_t count, bool data);
  // Reads and hands to the pool the data blocks gathered so far.
  base::Error ReadData();
  void Hash(Entry* entry, int64_t offset, int64_t n, const std::shared_ptr<nbd::DataBuffer>& buf);
  // Feeds the digests of the entries at the front that are ready into the checksum.
  void Drain();
  void AwaitTasks();
  bool Gone() {
    goneSeen_ = goneSeen_ || gone_();
    return goneSeen_;
  }

  nbd::Session& session_;
  const int64_t size_;
  const int64_t block_;
  HashPool& pool_;
  const std::function<bool()>& gone_;
  const std::function<void()>& moved_;
  const int64_t pieceBytes_;
  std::vector<nbd::DataBuffer> reading_;  // the read's own, cycling through Take

  // The handler's thread alone.
  imagesum::Checksum outer_;
  int64_t cur_ = 0;        // where the block being decided starts
  bool curData_ = false;   // it holds data somewhere
  int64_t dataStart_ = 0;  // data blocks gathered, not yet read: [dataStart_, dataEnd_)
  int64_t dataEnd_ = 0;
  int64_t zeroBlocks_ = 0;
  int64_t bytesHashed_ = 0;
  bool goneSeen_ = false;

  base::Mutex mu_;
  std::condition_variable changed_;  // a task finished
  std::deque<std::unique_ptr<Entry>> order_ GUARDED_BY(mu_);
  std::vector<nbd::DataBuffer> free_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool hashFailed_ GUARDED_BY(mu_) = false;
};

ChecksumOutcome Walk::Run() {
  ChecksumOutcome out;
  auto fail = [&](ChecksumOutcome::Kind kind, base::Error err) {
    AwaitTasks();
    out.kind = kind;
    out.err = std::move(err);
    return out;
  };
  // A read or a hand-over that failed: the client went, a digest failed, or the server.
  auto failWith = [&](base::Error err) {
    if (goneSeen_) return fail(ChecksumOutcome::Kind::kClientGone, ErrClientGone());
    bool hashFailed = false;
    {
      base::MutexLock lock(mu_);
      hashFailed = hashFailed_;
    }
    if (hashFailed) return fail(ChecksumOutcome::Kind::kHashFailed, ErrHashing());
    return fail(ChecksumOutcome::Kind::kNbdFailed, std::move(err));
  };
  nbd::AllocationReader reader(session_, size_);
  int sinceCheck = 0;
  for (;;) {
    nbd::AllocationRun run;
    bool done = false;
    if (base::Error err = reader.Next(&run, &done)) {
      return fail(ChecksumOutcome::Kind::kNbdFailed, std::move(err));
    }
    if (done) break;
    if (base::Error err = Classify(run)) return failWith(std::move(err));
    if (++sinceCheck == kRunsBetweenGoneChecks) {
      sinceCheck = 0;
      if (Gone()) return fail(ChecksumOutcome::Kind::kClientGone, ErrClientGone());
    }
  }
  if (base::Error err = ReadData()) return failWith(std::move(err));
  AwaitTasks();
  Drain();
  if (!outer_.Finish(&out.hex)) {
    return fail(ChecksumOutcome::Kind::kHashFailed, ErrHashing());
  }
  out.zeroBlocks = zeroBlocks_;
  out.bytesHashed = bytesHashed_;
  return out;
}

base::Error Walk::Classify(const nbd::AllocationRun& run) {
  const int64_t end = std::min(run.End(), size_);
  while (cur_ < end) {
    if (!run.zero) curData_ = true;
    const int64_t blockEnd = std::min(cur_ + block_, size_);
    if (blockEnd > end) return {};  // the block goes on in the next run
    if (base::Error err = Emit(cur_, 1, curData_)) return err;
    curData_ = false;
    // The blocks that lie wholly inside the run are what the run is; the image's
    // ragged tail among them once the run reaches the end.
    const int64_t whole =
        end == size_ ? (size_ - cur_ + block_ - 1) / block_ : (end - cur_) / block_;
    if (whole > 0) {
      if (base::Error err = Emit(cur_, whole, !run.zero)) return err;
    }
  }
  return {};
}

base::Error Walk::Emit(int64_t start, int64_t count, bool data) {
  const int64_t end = std::min(start + count * block_, size_);
  cur_ = end;
  if (data) {
    if (dataStart_ == dataEnd_) dataStart_ = start;
    dataEnd_ = end;
    return {};
  }
  if (base::Error err = ReadData()) return err;
  zeroBlocks_ += count;
  const int64_t lastBytes = end - (start + (count - 1) * block_);
  base::MutexLock lock(mu_);
  // A run of zero blocks joins the run before it unless that ended with the short tail.
  if (!order_.empty() && order_.back()->zero && order_.back()->lastBytes == block_) {
    order_.back()->blocks += count;
    order_.back()->lastBytes = lastBytes;
    return {};
  }
  auto entry = std::make_unique<Entry>();
  entry->zero = true;
  entry->blocks = count;
  entry->lastBytes = lastBytes;
  entry->ready = true;
  order_.push_back(std::move(entry));
  return {};
}

base::Error Walk::ReadData() {
  if (dataStart_ == dataEnd_) return {};
  const int64_t start = dataStart_, length = dataEnd_ - dataStart_;
  dataStart_ = dataEnd_ = 0;
  return session_.ReadRangeHandOver(start, length, pieceBytes_, reading_, *this);
}

base::Error Walk::Take(int64_t offset, int64_t n, nbd::DataBuffer* buf) {
  moved_();
  if (Gone()) return ErrClientGone();
  Entry* entry = nullptr;
  nbd::DataBuffer spare;
  {
    base::UniqueLock lock(mu_);
    for (;;) {
      if (hashFailed_) return ErrHashing();
      // A piece that goes on the block of the one before waits until that is hashed.
      const bool blockFree = offset % block_ == 0 || !order_.back()->busy;
      if (blockFree && !free_.empty()) break;
      if (changed_.wait_for(lock.Native(), kGoneCheckEvery) == std::cv_status::timeout) {
        lock.unlock();
        const bool gone = Gone();
        lock.lock();
        if (gone) return ErrClientGone();
      }
    }
    spare = std::move(free_.back());
    free_.pop_back();
    if (offset % block_ != 0) {
      entry = order_.back().get();
    } else {
      auto made = std::make_unique<Entry>();
      if (block_ > pieceBytes_) {
        // A block larger than a piece: hashed piece by piece into one digest.
        made->blocks = 1;
        made->partial = std::make_unique<Md>();
        if (!made->partial->Init()) hashFailed_ = true;
      } else {
        made->blocks = (n + block_ - 1) / block_;
      }
      made->digests.resize(static_cast<size_t>(made->blocks));
      entry = made.get();
      order_.push_back(std::move(made));
    }
    entry->busy = true;
    ++running_;
  }
  auto held = std::make_shared<nbd::DataBuffer>(std::move(*buf));
  *buf = std::move(spare);
  bytesHashed_ += n;
  pool_.Submit([this, entry, offset, n, held]() { Hash(entry, offset, n, held); });
  Drain();
  return {};
}

void Walk::Hash(Entry* entry, int64_t offset, int64_t n,
                const std::shared_ptr<nbd::DataBuffer>& buf) {
  const char* data = buf->Data();
  bool ok = true;
  bool complete = true;
  if (entry->partial) {
    ok = entry->partial->Update(data, static_cast<size_t>(n));
    complete = (offset + n) % block_ == 0 || offset + n == size_;
    if (ok && complete) ok = entry->partial->Final(&entry->digests[0]);
  } else {
    Md md;
    for (int64_t i = 0; ok && i < entry->blocks; ++i) {
      const int64_t len = std::min(block_, n - i * block_);
      ok = md.Init() && md.Update(data + i * block_, static_cast<size_t>(len)) &&
           md.Final(&entry->digests[static_cast<size_t>(i)]);
    }
  }
  {
    base::MutexLock lock(mu_);
    if (!ok) hashFailed_ = true;
    entry->busy = false;
    if (complete) entry->ready = true;
    free_.push_back(std::move(*buf));
    --running_;
    // Under the lock: once running_ reaches 0 the walk, and changed_ with it, may go the
    // moment the lock is let go.
    changed_.notify_all();
  }
}

void Walk::Drain() {
  std::vector<std::unique_ptr<Entry>> ready;
  {
    base::MutexLock lock(mu_);
    while (!order_.empty() && order_.front()->ready) {
      ready.push_back(std::move(order_.front()));
      order_.pop_front();
    }
  }
  // Fed outside the lock: a long run of zero blocks takes a while. The checksum notes
  // its own failures; Finish reports them.
  for (const auto& e : ready) {
    if (e->zero) {
      outer_.AddZeroBlocks(e->blocks, e->lastBytes);
      continue;
    }
    for (const Digest& d : e->digests) outer_.Add(d);
  }
}

void Walk::AwaitTasks() {
  base::UniqueLock lock(mu_);
  changed_.wait(lock.Native(), [this]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace

ChecksumBuffers ChecksumBuffersFor(int64_t blockBytes, int64_t size) {
  ChecksumBuffers out;
  if (blockBytes <= kPieceBytesLeast) {
    // A whole number of blocks, no more than the image needs.
    const int64_t blocks = std::max<int64_t>((size + blockBytes - 1) / blockBytes, 1);
    out.bytes = std::min(kPieceBytesLeast, blocks * blockBytes);
  } else {
    // A power of two, so that a block is a whole number of pieces; no larger than the
    // image needs.
    out.bytes = std::min(blockBytes, nbd::kMaxReadRequestBytes);
    while (out.bytes / 2 >= std::max<int64_t>(size, kPieceBytesLeast)) out.bytes /= 2;
  }
  const int64_t pieces = std::max<int64_t>((size + out.bytes - 1) / out.bytes, 1);
  const auto target = std::clamp<size_t>(static_cast<size_t>(kChecksumBufferTarget / out.bytes),
                                         kBuffersLeast, kBuffersMost);
  out.count = std::min(target, static_cast<size_t>(pieces) + 1);
  out.reading = std::clamp<size_t>(out.count / 2, 1, static_cast<size_t>(pieces));
  return out;
}

ChecksumOutcome BlockChecksum::Run(std::vector<nbd::DataBuffer> buffers,
                                   const ChecksumBuffers& layout) {
  Walk walk(session_, size_, blockBytes_, pool_, gone_, moved_, std::move(buffers), layout);
  return walk.Run();
}

}  // namespace vexlin::server
