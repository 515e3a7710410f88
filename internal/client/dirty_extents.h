// The agent's answer to GET .../extents?context=dirty: the image's runs by whether they
// changed since the transfer's dirty bitmap began and whether they read as zeros. A
// backup that trusted a faulty list would leave changed blocks behind unnoticed, so the
// answer is taken only whole: runs in order, each with integral "start" and "length"
// and boolean "dirty" and "zero", covering [0, size) without gap or overlap.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::client {

struct DirtyExtent {
  int64_t offset = 0;
  int64_t length = 0;
  bool dirty = false;
  bool zero = false;

  int64_t End() const { return offset + length; }
  bool operator==(const DirtyExtent&) const = default;
};

// The runs of the answer `body` for an image of `size` bytes; an error that says what
// is wrong with an answer that is not such a list.
base::Error ReadDirtyAnswer(std::string_view body, int64_t size, std::vector<DirtyExtent>* runs);

// The bytes of each kind: changed data, changed zeros, unchanged.
struct DirtyTotals {
  int64_t data = 0;
  int64_t zero = 0;
  int64_t clean = 0;
};
DirtyTotals TotalsOf(const std::vector<DirtyExtent>& runs);

}  // namespace vexlin::client
