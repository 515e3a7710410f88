// What the agent tells about a transfer's image before any data moves: its size and
// its extents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/vexlin-transfer/agent_client.h"
#include "cmd/vexlin-transfer/pieces.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

// The size of a download transfer's image, from a one-byte range read: the total of
// the answer's "Content-Range" (an empty image answers 200 with no body). A missing
// transfer (404) or one for upload (403) fails here, before anything is written.
base::Error ReadDownloadSize(const AgentOptions& agent, const std::string& url, int64_t* size);

// Where the agent lists the extents of the image at `url`: "/extents" added to the
// URL's path, before any query or fragment, which stay as they are
// (".../images/ID?x=1" gives ".../images/ID/extents?x=1").
std::string ExtentsUrl(const std::string& url);

// The extents the agent lists for the image at `url` (GET ExtentsUrl(url)).
base::Error ReadExtents(const AgentOptions& agent, const std::string& url,
                        std::vector<Piece>* listed);

// The pieces a download fetches: the listed extents over [0, size), data pieces at
// most kMaxDataPiece long.
base::Error PlanDownload(const AgentOptions& agent, const std::string& url, int64_t size,
                         std::vector<Piece>* pieces);

}  // namespace vexlin::transfer
