// --verify: SHA-256 over every byte of both images, holes included, compared.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/vexlin-transfer/local_image.h"
#include "internal/base/error.h"
#include "internal/client/agent.h"

namespace vexlin::transfer {

// The digest of a local image, reading its data and taking its zero extents as zeros.
base::Error DigestLocalImage(LocalImage& image, std::string* hex);

// The digest of the agent's image at `url`, a download transfer of `size` bytes,
// fetched the way a download fetches it.
base::Error DigestAgentImage(const client::AgentOptions& agent, int64_t connections,
                             const std::string& url, int64_t size, std::string* hex);

// Both digests and their comparison: the shared digest on success, the error naming
// both otherwise.
base::Error Verify(const std::string& localName, LocalImage& local,
                   const client::AgentOptions& agent, int64_t connections, const std::string& url,
                   std::string* hex);

}  // namespace vexlin::transfer
