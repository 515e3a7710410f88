// Fuzz target: the two JSON bodies clients post, a transfer descriptor and a PATCH
// request, read from the input in chunks as a request body delivers them. The reader
// may stop after the first value, but it must never accept a value that the JSON
// grammar refuses: Boost.JSON, given the same leniencies (invalid UTF-8 in strings,
// 10000 levels), judges every value it accepts.
#include <boost/json/stream_parser.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/http/message.h"
#include "internal/server/descriptor.h"

namespace {

using namespace vexlin;

// A request body that hands the input out in pieces of a chosen size.
class PieceBody : public http::BodyReader {
 public:
  PieceBody(std::string_view input, size_t piece) : input_(input), piece_(piece) {}
  http::BodyRead Read(char* buf, size_t n) override {
    if (input_.empty()) return {0, true, {}};
    size_t take = std::min({n, piece_, input_.size()});
    std::memcpy(buf, input_.data(), take);
    input_.remove_prefix(take);
    return {take, false, {}};
  }

 private:
  std::string_view input_;
  size_t piece_;
};

// True when the input begins with one complete, valid JSON value.
bool BeginsWithValidValue(std::string_view input) {
  boost::json::parse_options options;
  options.max_depth = 10001;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(input.data(), input.size(), ec);
  if (ec) return false;
  if (!parser.done()) parser.finish(ec);  // a number at the very end needs the end
  return !ec && parser.done();
}

void Check(bool accepted, std::string_view input, const char* reader) {
  if (accepted && !BeginsWithValidValue(input)) {
    std::fprintf(stderr, "%s accepted what is not JSON\n", reader);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const size_t piece = 1 + data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    PieceBody body(input, piece);
    server::TransferDescriptor d;
    base::Error err = server::ReadDescriptor(body, &d);
    Check(!err, input, "the descriptor reader");
  }
  {
    PieceBody body(input, piece);
    server::PatchRequest patch;
    json::ReadResult r = server::ReadPatch(body, &patch);
    Check(!r.err, input, "the patch reader");
  }
  return 0;
}
