/*
 * Turns range headers into offsets inside an image and picks the first usable value among several.
 * Both parsers split at the first dash and hand the trimmed number to the same decimal parser. The
 * download side also checks against the image's size, while the upload side looks at nothing after
 * the dash.
 */
#include "internal/server/ranges.h"

#include <optional>
#include <string_view>

#include "internal/base/strings.h"

namespace vexlin::server {

Range parseRange(const std::string& raw, int64_t size) {
  const Range refuse;
  // Comes before the header is looked at. The inclusive end of -1 makes end - start + 1 equal 0.
  if (size == 0) return {0, -1, false, true};
  if (raw.empty()) return {0, size - 1, false, true};
  if (raw.compare(0, 6, "bytes=") != 0) return refuse;
  if (raw.find(',') != std::string::npos) return refuse;
  std::string_view spec = std::string_view(raw).substr(6);
  if (!spec.empty() && spec[0] == '-') return refuse;  // no suffix ranges
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return refuse;
  std::optional<int64_t> start = base::ParseDecimalInt64(base::TrimSpace(spec.substr(0, dash)));
  if (!start || *start < 0 || *start >= size) return refuse;
  int64_t end = size - 1;
  std::string_view last = base::TrimSpace(spec.substr(dash + 1));
  if (!last.empty()) {
    std::optional<int64_t> e = base::ParseDecimalInt64(last);
    if (!e) return refuse;
    // An end past the image is cut: 90-500 of 100 bytes becomes 90-99.
    end = *e >= size ? size - 1 : *e;
  }
  if (*start > end) return refuse;
  return {*start, end, true, true};
}

std::optional<int64_t> parseContentRangeStart(const std::string& raw) {
  std::string_view s = raw;
  if (s.size() >= 6 && s.substr(0, 6) == "bytes ") s.remove_prefix(6);
  s = base::TrimSpace(s);
  if (s.empty()) {
    if (base::TrimSpace(raw).empty()) return 0;
    return std::nullopt;  // the unit alone
  }
  size_t dash = s.find('-');
  // A dash in front would leave no start, so "-5-9" is refused.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::optional<int64_t> start = base::ParseDecimalInt64(base::TrimSpace(s.substr(0, dash)));
  if (!start || *start < 0) return std::nullopt;
  return start;
}

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace vexlin::server
