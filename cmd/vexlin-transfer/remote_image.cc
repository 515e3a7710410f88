#include "cmd/vexlin-transfer/remote_image.h"

namespace vexlin::transfer {

client::Failure PlanDownload(client::ImageConnection& image, int64_t size,
                             std::vector<Piece>* pieces) {
  std::vector<Piece> listed;
  if (client::Failure f = image.ReadExtents(client::ExtentsContext::kRegistered, &listed)) {
    return f;
  }
  *pieces = SplitPieces(client::CoverImage(listed, size), kMaxDataPiece);
  return {};
}

}  // namespace vexlin::transfer
