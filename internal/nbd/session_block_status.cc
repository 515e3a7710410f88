// What the transfer service asks of a Session to answer for the image itself: its
// allocation, and its dirty bitmap beside it. (The reads whose buffers go on to be
// hashed, ReadRangeHandOver, share ReadRangeTo's loop in session.cc.)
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

base::Error Session::DirtyStatus(int64_t offset, int64_t length, const std::string& context,
                                 std::vector<DirtyRun>* runs) {
  // A context the server does not export says nothing about the connection, which
  // stays for the transfer's other requests.
  base::Error notExported;
  base::Error err = impl_->withSharedClient(*this, [&](Client& client) {
    base::Error e = client.DirtyStatus(offset, length, context, kBlockStatusRunsAtOnce, runs);
    if (e.Is(ErrNotExported())) {
      notExported = e;
      return base::Error{};
    }
    return e;
  });
  return err ? err : notExported;
}

}  // namespace vexlin::nbd
