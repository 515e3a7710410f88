#include "internal/nbd/block_status.h"

#include <algorithm>

#include "internal/nbd/session.h"

namespace vexlin::nbd {

base::Error AllocationReader::Fill(bool* more) {
  batch_.clear();
  next_ = 0;
  *more = asked_ < size_;
  if (!*more) return {};
  const int64_t span = std::min(size_ - asked_, kBlockStatusSpanBytes);
  if (base::Error err = session_.BlockStatus(asked_, span, &batch_)) return err;
  asked_ = batch_.back().End();
  return {};
}

base::Error AllocationReader::Next(AllocationRun* run, bool* done) {
  bool more = true;
  if (next_ == batch_.size()) {
    if (base::Error err = Fill(&more)) return err;
  }
  *done = !more;
  if (!more) return {};
  AllocationRun merged = batch_[next_++];
  for (;;) {
    if (next_ == batch_.size()) {
      // The run may go on in the server's next answer.
      if (base::Error err = Fill(&more)) return err;
      if (!more) break;
    }
    const AllocationRun& following = batch_[next_];
    if (following.zero != merged.zero) break;
    merged.length += following.length;
    ++next_;
  }
  *run = merged;
  return {};
}

}  // namespace vexlin::nbd
