/*
 * Joins the runs of two block-status contexts and walks an image in merged runs. Each reader is a
 * MergingReader bound to one Session call: Next takes runs from batch_ and has Fill ask for more
 * once next_ reaches its end. A reader makes a single pass, as asked_ only moves forward.
 */
#include "internal/nbd/block_status.h"

#include <algorithm>

#include "internal/nbd/session.h"

namespace vexlin::nbd {

std::string DirtyBitmapContext(std::string_view bitmap) {
  return "qemu:dirty-bitmap:" + std::string(bitmap);
}

const base::Error& ErrNotExported() {
  static const base::Error kErr = base::Error::New("NBD server does not export the context");
  return kErr;
}

std::vector<DirtyRun> MergeStatus(const std::vector<AllocationRun>& allocation,
                                  const std::vector<AllocationRun>& dirty) {
  std::vector<DirtyRun> out;
  size_t a = 0;
  size_t d = 0;
  while (a < allocation.size() && d < dirty.size()) {
    const AllocationRun& alloc = allocation[a];
    const AllocationRun& changed = dirty[d];
    const int64_t start = std::max(alloc.start, changed.start);
    const int64_t end = std::min(alloc.End(), changed.End());
    if (start < end) {
      const DirtyRun run{start, end - start, changed.zero, alloc.zero};
      if (!out.empty() && out.back().SameKind(run) && out.back().End() == start) {
        out.back().length += run.length;
      } else {
        out.push_back(run);
      }
    }
    // The run that ends first is used up.
    if (alloc.End() <= changed.End()) ++a;
    // Equal ends advance both lists. With allocation ends 30, 100 and dirty ends 10, 60, 100, the
    // steps are d, a, d, then both.
    if (changed.End() <= alloc.End()) ++d;
  }
  return out;
}

template <typename Run>
base::Error MergingReader<Run>::Fill(bool* more) {
  batch_.clear();
  next_ = 0;
  *more = asked_ < size_;
  if (!*more) return {};
  const int64_t span = std::min(size_ - asked_, kBlockStatusSpanBytes);
  if (base::Error err = ask_(asked_, span, &batch_)) return err;
  // An answer may stop short of the span, so the next request starts where its last run ended;
  // back() needs at least one run.
  asked_ = batch_.back().End();
  return {};
}

template <typename Run>
base::Error MergingReader<Run>::Next(Run* run, bool* done) {
  bool more = true;
  if (next_ == batch_.size()) {
    if (base::Error err = Fill(&more)) return err;
  }
  *done = !more;
  if (!more) return {};
  // A copy, since Fill clears batch_ while this run may still grow.
  Run merged = batch_[next_++];
  for (;;) {
    if (next_ == batch_.size()) {
      // The run may go on in the server's next answer.
      if (base::Error err = Fill(&more)) return err;
      // The last run is still delivered; the following call finds the batch empty and reports
      // done.
      if (!more) break;
    }
    const Run& following = batch_[next_];
    // next_ stays on this run, so the next call starts with it.
    if (!following.SameKind(merged)) break;
    merged.length += following.length;
    ++next_;
  }
  *run = merged;
  return {};
}

// The member bodies are in this file, so another Run type needs its own instantiation here to
// link.
template class MergingReader<AllocationRun>;
template class MergingReader<DirtyRun>;

AllocationReader::AllocationReader(Session& session, int64_t size)
    : MergingReader(
          [&session](int64_t offset, int64_t length, std::vector<AllocationRun>* runs) {
            return session.BlockStatus(offset, length, runs);
          },
          size) {}

DirtyReader::DirtyReader(Session& session, int64_t size, std::string_view bitmap)
    : MergingReader(
          [&session, context = DirtyBitmapContext(bitmap)](int64_t offset, int64_t length,
                                                           std::vector<DirtyRun>* runs) {
            return session.DirtyStatus(offset, length, context, runs);
          },
          size) {}

}  // namespace vexlin::nbd
