// What a transfer plans from the agent's extents before any data moves.
#pragma once

#include <cstdint>
#include <vector>

#include "cmd/vexlin-transfer/pieces.h"
#include "internal/client/image.h"

namespace vexlin::transfer {

// The pieces a download fetches: the registered extents over [0, size), or the NBD
// server's allocation when nothing was registered; data pieces at most kMaxDataPiece
// long.
client::Failure PlanDownload(client::ImageConnection& image, int64_t size,
                             std::vector<Piece>* pieces);

}  // namespace vexlin::transfer
