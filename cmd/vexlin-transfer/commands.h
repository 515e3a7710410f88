// The four commands of vexlin-transfer. Each returns its failure as one line of text
// that also says what became of the destination, and fills `summary` with what it did,
// the --json summary (members in the JSON writer's key order):
//
//   {"command":"upload","data_bytes":N,"file":"disk.qcow2","format":"qcow2","seconds":S,
//    "size":N,"url":"https://...","zero_bytes":N}
//
// with "verified_checksum" ("sha256-blocks:HEX") after --verify; info gives
// "direction" and "extents" instead of the timing; checksum gives the agent's checksum
// answer, {"algorithm":"sha256-blocks","block_size":B,"checksum":HEX,"size":S}, with
// "file" or "url".
#pragma once

#include "cmd/vexlin-transfer/options.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace vexlin::transfer {

base::Error RunUpload(const Options& options, json::Object* summary);
base::Error RunDownload(const Options& options, json::Object* summary);
base::Error RunInfo(const Options& options, json::Object* summary);
base::Error RunChecksum(const Options& options, json::Object* summary);

}  // namespace vexlin::transfer
