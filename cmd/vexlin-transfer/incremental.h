// vexlin-transfer download --incremental: a backup after the last one. TARGET exists
// already, with the image's size, in any format qemu writes (typically a qcow2 overlay
// whose backing file holds the previous backup); the agent lists which runs changed
// since the transfer's dirty bitmap began (extents?context=dirty). Changed data is
// fetched and written, changed zeros are written as zeros (so that a backing file does
// not show through), and unchanged runs are not touched.
#pragma once

#include "cmd/vexlin-transfer/options.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace vexlin::transfer {

// The --json summary: {"clean_bytes":K,"command":"download","dirty_data_bytes":N,
// "dirty_zero_bytes":M,"file":...,"format":...,"incremental":true,"seconds":S,
// "size":...,"url":...}, and "verified_checksum" after --verify.
base::Error RunIncrementalDownload(const Options& options, json::Object* summary);

}  // namespace vexlin::transfer
