// What the transfer service asks of a Session to answer for the image itself: its
// allocation. (The reads whose buffers go on to be hashed, ReadRangeHandOver, share
// ReadRangeTo's loop in session.cc.)
#include "internal/nbd/block_status.h"
#include "internal/nbd/client.h"
#include "internal/nbd/session.h"
#include "internal/nbd/session_impl.h"

namespace vexlin::nbd {

base::Error Session::BlockStatus(int64_t offset, int64_t length, std::vector<AllocationRun>* runs) {
  return impl_->withSharedClient(*this, [&](Client& client) {
    return client.BlockStatus(offset, length, kBlockStatusRunsAtOnce, runs);
  });
}

}  // namespace vexlin::nbd
