#include "internal/client/extents.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>

namespace vexlin::client {
namespace {

// A JSON number that is a whole, non-negative byte count. The agent writes registered
// numbers back as doubles, which hold every count up to 2^53 exactly.
std::optional<int64_t> ByteCount(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (d >= 0 && d < 9.2e18 && std::floor(d) == d) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Sorted, joined intervals of `listed` of one kind, clipped to [0, size).
std::vector<Extent> Runs(const std::vector<Extent>& listed, bool zero, int64_t size) {
  std::vector<Extent> runs;
  for (const Extent& p : listed) {
    if (p.zero != zero) continue;
    const int64_t begin = std::max<int64_t>(p.offset, 0);
    const int64_t end = std::min(p.End(), size);
    if (begin < end) runs.push_back(Extent{begin, end - begin, zero});
  }
  std::sort(runs.begin(), runs.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<Extent> joined;
  for (const Extent& r : runs) {
    if (!joined.empty() && r.offset <= joined.back().End()) {
      joined.back().length = std::max(joined.back().End(), r.End()) - joined.back().offset;
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

}  // namespace

base::Error ReadExtentsAnswer(std::string_view body, std::vector<Extent>* listed) {
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec);
  if (ec) return base::Error::New("extents answer is not JSON: " + ec.message());
  if (!answer.is_array()) return base::Error::New("extents answer is not a JSON array");
  listed->clear();
  for (const boost::json::value& element : answer.get_array()) {
    const boost::json::object* extent = element.if_object();
    if (extent == nullptr) continue;
    std::optional<int64_t> start = ByteCount(extent->if_contains("start"));
    std::optional<int64_t> length = ByteCount(extent->if_contains("length"));
    if (!start || !length || *length > INT64_MAX - *start) continue;
    const boost::json::value* zero = extent->if_contains("zero");
    listed->push_back(
        Extent{*start, *length, zero != nullptr && zero->is_bool() && zero->get_bool()});
  }
  return {};
}

int64_t ListedEnd(const std::vector<Extent>& listed) {
  int64_t end = 0;
  for (const Extent& p : listed) end = std::max(end, p.End());
  return end;
}

std::vector<Extent> CoverImage(const std::vector<Extent>& listed, int64_t size) {
  // The zero runs with every listed data run taken out of them.
  std::vector<Extent> holes;
  const std::vector<Extent> data = Runs(listed, false, size);
  for (Extent z : Runs(listed, true, size)) {
    for (const Extent& d : data) {
      if (d.End() <= z.offset || d.offset >= z.End()) continue;
      if (d.offset > z.offset) holes.push_back(Extent{z.offset, d.offset - z.offset, true});
      const int64_t end = z.End();
      z.offset = std::min(d.End(), end);
      z.length = end - z.offset;
    }
    if (z.length > 0) holes.push_back(z);
  }
  std::vector<Extent> pieces;
  int64_t at = 0;
  for (const Extent& h : holes) {
    if (h.offset > at) pieces.push_back(Extent{at, h.offset - at, false});
    pieces.push_back(h);
    at = h.End();
  }
  if (at < size) pieces.push_back(Extent{at, size - at, false});
  return pieces;
}

}  // namespace vexlin::client
