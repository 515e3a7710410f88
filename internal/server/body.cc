/*
 * Adapts a request body by reference, so it must outlive the returned reader.
 */
#include "internal/server/body.h"

namespace vexlin::server {

json::ChunkReader chunkReader(http::BodyReader& body) {
  return [&body](char* buf, size_t size) {
    http::BodyRead r = body.Read(buf, size);
    return json::Chunk{r.n, r.eof, r.err};
  };
}

}  // namespace vexlin::server
