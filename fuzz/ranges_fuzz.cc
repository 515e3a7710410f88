// Fuzz target: the small parsers of a request's head. A download's Range against an
// image size, an upload's Content-Range, the request target and the query. A range the
// parser accepts must lie inside the image; an upload offset is never negative.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/http/message.h"
#include "internal/http/request_target.h"
#include "internal/server/ranges.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s for input \"%s\"\n", what, input.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlin;
  if (size < 8) return -1;
  int64_t imageSize;
  std::memcpy(&imageSize, data, sizeof imageSize);
  // Sizes as the download handler passes them: never negative. Small ones often, so
  // that ranges fall inside, across and past the end.
  imageSize = imageSize < 0 ? 0 : (imageSize % 3 == 0 ? imageSize : imageSize % 4096);
  const std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);

  server::Range r = server::parseRange(text, imageSize);
  if (r.ok) {
    if (imageSize == 0) {
      if (r.start != 0 || r.end != -1 || r.partial) Fail("an empty image got a range", text);
    } else if (r.start < 0 || r.start > r.end || r.end >= imageSize) {
      Fail("an accepted range lies outside the image", text);
    }
  }
  if (std::optional<int64_t> offset = server::parseContentRangeStart(text); offset && *offset < 0) {
    Fail("a negative upload offset", text);
  }

  std::string path, rawQuery;
  if (http::ParseRequestTarget(text, (data[0] & 1) != 0, &path, &rawQuery)) {
    http::Request request;
    request.rawQuery = rawQuery;
    (void)request.QueryValue("admin_token");
    http::ForEachQueryPair(rawQuery, [](std::string_view pair) {
      (void)http::QueryUnescape(http::QueryPairName(pair));
      (void)http::QueryUnescape(http::QueryPairValue(pair));
      return true;
    });
  }
  std::string unescaped;
  if (http::PathUnescape(text, &unescaped) && unescaped.size() > text.size()) {
    Fail("unescaping made the path longer", text);
  }
  return 0;
}
