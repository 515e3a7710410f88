/*
 * Keeps header fields in a vector searched from the front, so repeated names stay in order and a
 * lookup returns the first match.
 */
#include "internal/http/message.h"

#include <strings.h>

#include "internal/http/request_target.h"

namespace vexlin::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before Add moves `name` away. The new field goes to the end, not to the place of
  // the old one.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return "";
}

std::string Request::QueryValue(std::string_view key) const {
  std::string value;
  ForEachQueryPair(rawQuery, [&](std::string_view pair) {
    // Returning true goes on to the next pair. For key "a" in "a=1&a=2", the first pair stores "1"
    // and false ends the walk.
    if (pair.empty() || QueryUnescape(QueryPairName(pair)) != key) return true;
    value = QueryUnescape(QueryPairValue(pair));
    return false;
  });
  return value;
}

}  // namespace vexlin::http
