/*
 * Takes a request target apart and decodes escapes. ParseRequestTarget finds where the path
 * begins, cuts at the first "?" and only then decodes the path with PathUnescape, so an escaped
 * "?" ("%3F") stays in the path and the query keeps its escapes. The query helpers work on raw
 * query text and keep a malformed escape that the path decoder would refuse.
 */
#include "internal/http/request_target.h"

namespace vexlin::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a URI scheme followed by ":" at the front of `s`, or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The length test comes before both digit reads, so a "%4" at the end is copied as it stands.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view QueryPairName(std::string_view pair) { return pair.substr(0, pair.find('=')); }

std::string_view QueryPairValue(std::string_view pair) {
  size_t eq = pair.find('=');
  return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
}

bool PathUnescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both digits must exist before they are read. On a refusal `out` keeps what was decoded so
    // far.
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseRequestTarget(std::string_view target, bool isConnect, std::string* path,
                        std::string* rawQuery) {
  path->clear();
  rawQuery->clear();
  if (target.empty()) return false;
  if (target == "*") {
    *path = "*";
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    if (size_t schemeLen = SchemeLength(target)) {
      // Absolute form: scheme ":" ["//" authority] path ["?" query]
      rest = target.substr(schemeLen + 1);
      if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      } else if (rest.empty() || rest.front() != '/') {
        // An opaque form such as "mailto:x" has no path.
        size_t q = rest.find('?');
        if (q != std::string_view::npos) rawQuery->assign(rest.substr(q + 1));
        return true;
      }
    } else if (isConnect) {
      return true;  // authority form: no path
    } else {
      return false;
    }
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    rawQuery->assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return PathUnescape(rest, path);
}

}  // namespace vexlin::http
