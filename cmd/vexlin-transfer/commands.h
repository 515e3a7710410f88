// The two commands of vexlin-transfer. Each returns its failure as one line of text
// that also says what became of the destination.
#pragma once

#include "cmd/vexlin-transfer/options.h"
#include "internal/base/error.h"

namespace vexlin::transfer {

base::Error RunUpload(const Options& options);
base::Error RunDownload(const Options& options);

}  // namespace vexlin::transfer
