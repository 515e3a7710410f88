#include "internal/json/json.h"
namespace vexlin::json {
ReadResult ReadRecord(const ChunkReader&, const std::vector<Field>&) {  // placeholder
  return {base::Error::New("not implemented"), false};
}
}
