#include "cmd/vexlin-transfer/remote_image.h"

namespace vexlin::transfer {

client::Failure PlanDownload(client::ImageConnection& image, int64_t size,
                             std::vector<Piece>* pieces) {
  std::vector<Piece> listed;
  if (client::Failure f = image.ReadExtents(client::ExtentsContext::kRegistered, &listed)) {
    return f;
  }
  // Nothing was registered: the agent lists the whole image as data, and its NBD server
  // knows which parts are holes. An agent that does not know this question answers the
  // registered list again; one that cannot ask its server leaves the download to fetch
  // everything, which reads the same bytes.
  if (listed.size() == 1 && listed[0] == Piece{0, size, false}) {
    std::vector<Piece> allocation;
    client::Failure f = image.ReadExtents(client::ExtentsContext::kAllocation, &allocation);
    if (f.cancelled) return f;
    if (!f) listed = std::move(allocation);
  }
  *pieces = SplitPieces(client::CoverImage(listed, size), kMaxDataPiece);
  return {};
}

}  // namespace vexlin::transfer
