// Adapters between request bodies and the readers and sources that consume them.
#pragma once

#include "internal/http/message.h"
#include "internal/json/json.h"

namespace vexlin::server {

// A JSON chunk reader over a request body.
json::ChunkReader chunkReader(http::BodyReader& body);

}  // namespace vexlin::server
