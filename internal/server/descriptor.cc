/*
 * Turns JSON request bodies into a TransferDescriptor or a PatchRequest. Each reader builds a
 * table that ties a JSON key to a kind and a destination, then lets json::ReadRecord pull the body
 * through ChunkReader and fill those destinations. Only the descriptor gets a further check here,
 * on its bitmap name, and a bad one has its own error so that callers can tell it from malformed
 * JSON.
 */
#include "internal/server/descriptor.h"

#include <optional>

namespace vexlin::server {
namespace {

// A bitmap name the agent will put into an NBD meta context name: some text, short,
// with no C0 or C1 control character nor DEL (the reader has already made it valid
// UTF-8).
bool GoodBitmapName(const std::string& name) {
  if (name.empty() || name.size() > kMaxDirtyBitmapBytes) return false;
  // Goes byte by byte: U+0085 arrives as C2 85 and is refused, while U+00A0, C2 A0, passes.
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080 to U+009F, as UTF-8.
    if (b == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
      return false;
    }
  }
  return true;
}

}  // namespace

const base::Error& ErrInvalidDirtyBitmap() {
  static const base::Error kErr = base::Error::New("invalid dirty_bitmap");
  return kErr;
}

// The returned reader holds body by reference, so body must outlive it.
json::ChunkReader ChunkReader(http::BodyReader& body) {
  return [&body](char* buf, size_t size) {
    http::BodyRead r = body.Read(buf, size);
    return json::Chunk{r.n, r.eof, r.err};
  };
}

base::Error ReadDescriptor(http::BodyReader& body, TransferDescriptor* out) {
  // Filled locally and moved to *out only after the checks, so a failed read leaves *out
  // untouched.
  TransferDescriptor d;
  std::optional<std::string> dirtyBitmap;
  bool dirtyMistyped = false;
  using Kind = json::Field::Kind;
  const std::vector<json::Field> fields = {
      {"transfer_id", Kind::kString, &d.TransferID},
      {"direction", Kind::kString, &d.Direction},
      {"nbd_uri", Kind::kString, &d.NBDURI},
      {"size", Kind::kInt64, &d.Size},
      {"source_format", Kind::kString, &d.SourceFormat},
      {"extents", Kind::kObjectList, &d.Extents},
      {"dirty_bitmap", Kind::kOptionalString, &dirtyBitmap, &dirtyMistyped},
  };
  json::ReadResult r = json::ReadRecord(ChunkReader(body), fields);
  if (r.err) return r.err;
  // Reached only when the record itself was read without error, so a read error wins over a bad
  // bitmap name.
  if (dirtyMistyped || (dirtyBitmap && !GoodBitmapName(*dirtyBitmap))) {
    return ErrInvalidDirtyBitmap();
  }
  // GoodBitmapName refuses an empty name, so an empty dirtyBitmap can only mean that none was
  // given.
  d.dirtyBitmap = dirtyBitmap.value_or("");
  *out = std::move(d);
  return {};
}

// The table points straight into *out, so there is no untouched-on-failure promise as in
// ReadDescriptor; check the result's err before using it.
json::ReadResult ReadPatch(http::BodyReader& body, PatchRequest* out) {
  using Kind = json::Field::Kind;
  const std::vector<json::Field> fields = {
      {"op", Kind::kString, &out->Op},        {"action", Kind::kString, &out->Action},
      {"offset", Kind::kInt64, &out->Offset}, {"start", Kind::kInt64, &out->Start},
      {"length", Kind::kInt64, &out->Length}, {"size", Kind::kInt64, &out->Size},
  };
  return json::ReadRecord(ChunkReader(body), fields);
}

}  // namespace vexlin::server
