/*
 * Maps the JSON members of a descriptor or a patch to struct fields by a table of names, kinds and
 * target pointers, which json::ReadRecord fills while it pulls the body through ChunkReader.
 */
#include "internal/server/descriptor.h"

namespace vexlin::server {

json::ChunkReader ChunkReader(http::BodyReader& body) {
  return [&body](char* buf, size_t size) {
    http::BodyRead r = body.Read(buf, size);
    return json::Chunk{r.n, r.eof, r.err};
  };
}

base::Error ReadDescriptor(http::BodyReader& body, TransferDescriptor* out) {
  // Read into a local, so that a failed read leaves *out untouched.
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
  json::ReadResult r = json::ReadRecord(ChunkReader(body), fields);
  if (r.err) return r.err;
  *out = std::move(d);
  return {};
}

json::ReadResult ReadPatch(http::BodyReader& body, PatchRequest* out) {
  using Kind = json::Field::Kind;
  // Unlike in ReadDescriptor, the targets lie in *out itself, so the caller must check the result
  // before using them.
  const std::vector<json::Field> fields = {
      {"op", Kind::kString, &out->Op},        {"action", Kind::kString, &out->Action},
      {"offset", Kind::kInt64, &out->Offset}, {"start", Kind::kInt64, &out->Start},
      {"length", Kind::kInt64, &out->Length}, {"size", Kind::kInt64, &out->Size},
  };
  return json::ReadRecord(ChunkReader(body), fields);
}

}  // namespace vexlin::server
