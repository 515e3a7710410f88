// The byte ranges of the image routes, read from request headers: a download's
// "Range" and an upload's "Content-Range", and the patch body's choice among synonyms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace vexlin::server {

// The byte range of a download: start and end (inclusive), whether the answer is a
// partial one, and whether the range can be served at all.
struct Range {
  int64_t start = 0;
  int64_t end = 0;
  bool partial = false;
  bool ok = false;
};
Range parseRange(const std::string& raw, int64_t size);

// The image offset named by an upload's "Content-Range" value: the start of
// "bytes START-END/TOTAL", with or without the unit, blanks around the numbers and a
// leading '+' allowed; only the start counts. A blank value (or none) means 0. A value
// that is there but names no start gives nullopt: writing such a body at 0 would
// overwrite the start of the disk.
std::optional<int64_t> parseContentRangeStart(const std::string& raw);

// The first value that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string> values);

}  // namespace vexlin::server
