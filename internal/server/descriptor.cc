#include "internal/server/descriptor.h"

#include "internal/server/body.h"

namespace vexlin::server {

base::Error readDescriptor(http::BodyReader& body, TransferDescriptor* out) {
  TransferDescriptor d;
  using Kind = json::Field::Kind;
  const std::vector<json::Field> fields = {
      {"transfer_id", Kind::kString, &d.TransferID},
      {"direction", Kind::kString, &d.Direction},
      {"nbd_uri", Kind::kString, &d.NBDURI},
      {"size", Kind::kInt64, &d.Size},
      {"source_format", Kind::kString, &d.SourceFormat},
      {"extents", Kind::kObjectList, &d.Extents},
  };
  json::ReadResult r = json::ReadRecord(chunkReader(body), fields);
  if (r.err) return r.err;
  *out = std::move(d);
  return {};
}

}  // namespace vexlin::server
