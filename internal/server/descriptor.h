// The JSON bodies clients post: a TransferDescriptor (one registered transfer, as the
// management plane posts it) and a PATCH request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/message.h"
#include "internal/json/json.h"
#include "internal/server/progress.h"

namespace vexlin::server {

struct TransferDescriptor {
  std::string TransferID;    // "transfer_id"
  std::string Direction;     // "direction": "download" or "upload", any letter case
  std::string NBDURI;        // "nbd_uri": dialled by the session cache
  int64_t Size = 0;          // "size": image size in bytes, stored as sent
  std::string SourceFormat;  // "source_format": uploads accept "" or "raw"
  // "extents": objects (json::Object) or nulls, kept exactly as read.
  std::vector<json::Value> Extents;
  // "dirty_bitmap": the NBD server's dirty bitmap whose changed blocks the transfer
  // answers for (extents?context=dirty); empty: none (absent or null).
  std::string dirtyBitmap;
  // Not read from JSON: what the agent has done for the transfer since it was
  // registered. Every copy of a descriptor shares it.
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  // Not read from JSON: which registration of the id this is, set by the Registry.
  // Registering again with the same nbd_uri continues a registration; a close, or a
  // registration with another nbd_uri, ends it, and requests of an ended one may not
  // dial.
  uint64_t registration = 0;
};

// A JSON chunk reader over a request body: every JSON body (descriptors, patches) is
// read through it.
json::ChunkReader ChunkReader(http::BodyReader& body);

// Reads one descriptor from `body` by the registration rules: one JSON value, an
// object or null, keys matched exactly then without regard to letter case, later
// duplicates winning, null members leaving the default. An empty body gives "EOF". A
// "dirty_bitmap" that is not a string, is empty, is longer than kMaxDirtyBitmapBytes or
// holds a control character gives ErrInvalidDirtyBitmap, once the rest was read
// without fault.
base::Error ReadDescriptor(http::BodyReader& body, TransferDescriptor* out);

inline constexpr size_t kMaxDirtyBitmapBytes = 255;
// Text "invalid dirty_bitmap"; the registration answers it as it is.
const base::Error& ErrInvalidDirtyBitmap();

// A PATCH body: the operation, by either of its names, and the range, by its synonyms.
struct PatchRequest {
  std::string Op;      // "op"
  std::string Action;  // "action"
  int64_t Offset = 0;  // "offset"
  int64_t Start = 0;   // "start"
  int64_t Length = 0;  // "length"
  int64_t Size = 0;    // "size"
};

// Reads one patch body by the same rules as a descriptor. The caller tells an empty
// body (endOfInput: a flush) from a faulty one.
json::ReadResult ReadPatch(http::BodyReader& body, PatchRequest* out);

}  // namespace vexlin::server
