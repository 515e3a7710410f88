/*
 * Talks to the agent about one image over a single libcurl handle: its size, its extents, and
 * reading, writing, zeroing, trimming and flushing. The free functions at the top build URLs and
 * decide when a refused read may be retried with a shorter range. Each request goes through
 * Exchange with the one status that counts as success, and the methods then check what the answer
 * says. Read is the only method here that adapts, lowering maxRange_ when the agent finds a range
 * too large.
 */
#include "internal/client/image.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/base/strings.h"

namespace vexlin::client {
namespace {

// What the agent answers with 416 to a range longer than its read limit.
constexpr std::string_view kRangeTooLarge = "range too large";
// Halved ranges stay whole blocks, as the agent's pieces and a file's holes are.
constexpr int64_t kRangeBlock = 4096;

const char* const kJson = "Content-Type: application/json";

// "bytes START-END/": how a 206 answer for [offset, offset+length) starts its range.
std::string ExpectedRange(int64_t offset, int64_t length) {
  // The last byte is inclusive: offset 4096 and length 4096 give "bytes 4096-8191/". The closing
  // slash keeps 8191 from matching 81910.
  return base::Format("bytes %lld-%lld/", static_cast<long long>(offset),
                      static_cast<long long>(offset + length - 1));
}

// An extents answer, read as it arrives.
struct ExtentsSink : BodySink {
  ExtentsReader reader;
  // Without this, the bytes of a repeated answer would be parsed as a continuation of the first
  // attempt's.
  void Start() override { reader.Restart(); }
  base::Error Take(std::string_view bytes) override { return reader.Take(bytes); }
};

}  // namespace

std::string ImageUrlOf(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t cut = std::min(url.find_first_of("?#", hostFrom), url.size());
  // Never beyond cut, so the unsigned subtraction below cannot wrap; a URL without a path gives 0
  // and is returned unchanged.
  const size_t pathFrom = std::min(url.find('/', hostFrom), cut);
  // Only a path longer than "/" itself, and only one slash: "ID//" stays wrong.
  if (cut - pathFrom < 2 || url[cut - 1] != '/' || url[cut - 2] == '/') return std::string(url);
  return std::string(url.substr(0, cut - 1)) + std::string(url.substr(cut));
}

std::string ImageRouteUrl(const std::string& url, std::string_view route, std::string_view add) {
  // The path ends at the first "?" or "#" after the authority; the query at the "#".
  const size_t scheme = url.find("://");
  const size_t pathFrom = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t cut = std::min(url.find_first_of("?#", pathFrom), url.size());
  const std::string_view path(url.data(), cut);
  std::string out = std::string(path) + (path.ends_with('/') ? "" : "/") + std::string(route);
  const size_t hash = std::min(url.find('#', cut), url.size());
  std::string query = url.substr(cut, hash - cut);
  if (!add.empty()) {
    // A missing query needs its "?", a bare "?" needs nothing more, and a filled one needs "&".
    query += query.empty() ? "?" : query == "?" ? "" : "&";
    query += add;
  }
  return out + query + url.substr(hash);
}

std::string ExtentsUrl(const std::string& url, ExtentsContext context) {
  return ImageRouteUrl(url, "extents",
                       context == ExtentsContext::kAllocation ? "context=allocation" : "");
}

// The text is compared too, since HTTP also uses 416 for a range outside the resource, where
// halving would not help. The length bound ends the halving: a refusal at or below kMinHalvedRange
// goes back to the caller.
bool RangeTooLarge(const Failure& failure, int64_t length) {
  return failure.status == 416 && failure.agentText == kRangeTooLarge && length > kMinHalvedRange;
}

// Rounds half down to whole blocks: 10000 gives 5000, then 4096. Anything under 8192 gives 0, with
// which Read could not advance, so kMinHalvedRange must not be below 8191.
int64_t HalvedRange(int64_t refused) { return refused / 2 / kRangeBlock * kRangeBlock; }

// The new connection owns the handle and its destructor frees it. On failure *image is left
// untouched.
Failure ImageConnection::Open(const std::string& url, const AgentOptions& options,
                              std::unique_ptr<ImageConnection>* image) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Failure::Of(base::Error::New(url + ": cannot make a libcurl handle"));
  image->reset(new ImageConnection(easy, url, options));
  return {};
}

// The handle serves all of the connection's requests, and libcurl forbids using one handle from
// two threads at once.
ImageConnection::~ImageConnection() { curl_easy_cleanup(easy_); }

// Asks for the first byte only and takes the total after the slash: "bytes 0-0/4096" means 4096
// bytes.
Failure ImageConnection::ReadSize(int64_t* size) {
  const std::string describe = "GET " + url_ + " bytes 0-0";
  const Request request{
      .method = "GET", .url = url_, .headers = {"Range: bytes=0-0"}, .describe = describe};
  Answer answer;
  Failure f = Exchange(easy_, options_, request, 206, &answer);
  // An empty image has no byte 0 to serve, so a 200 without a body is read as size 0. Exchange
  // reports it as a failure because 206 was expected.
  if (f && f.status == 200 && answer.body.empty()) {
    *size = 0;
    return {};
  }
  if (f) return f;
  const std::string& range = answer.contentRange;
  const size_t slash = range.rfind('/');
  std::optional<int64_t> total;
  if (range.starts_with("bytes ") && slash != std::string::npos) {
    total = base::ParseDecimalInt64(range.substr(slash + 1));
  }
  // A total of "*" is no number, and one below 1 contradicts the byte just served.
  if (!total || *total < 1) {
    return Failure::Of(
        base::Error::New(describe + ": no image size in Content-Range " + base::Quote(range)),
        answer.status);
  }
  *size = *total;
  return {};
}

Failure ImageConnection::ReadExtents(ExtentsContext context, std::vector<Extent>* listed) {
  const std::string url = ExtentsUrl(url_, context);
  // Read as it arrives: a fragmented image's answer is long, its extents far shorter.
  ExtentsSink sink;
  Answer answer;
  if (Failure f = Exchange(easy_, options_, Request{.method = "GET", .url = url, .sink = &sink},
                           200, &answer)) {
    return f;
  }
  // Finish belongs after a successful exchange: it is what notices a list that ended early.
  if (base::Error err = sink.reader.Finish(listed)) {
    return Failure::Of(base::Error::New("GET " + url + ": " + err.Text()), answer.status);
  }
  return {};
}

// Zeroing no bytes asks for a write without changing data. Zero cannot be used for this, as it
// returns before sending when the length is 0. Any failure, a broken connection included, sets
// *writable to false, so the returned Failure must be looked at for the reason.
Failure ImageConnection::CanWrite(bool* writable) {
  Answer answer;
  const Request request{.method = "PATCH",
                        .url = url_,
                        .body = R"({"op":"zero","offset":0,"size":0})",
                        .headers = {kJson},
                        .describe = "PATCH " + url_ + " zero 0 bytes"};
  Failure f = Exchange(easy_, options_, request, 200, &answer);
  *writable = !f;
  return f;
}

// One request straight into the caller's buffer. The length must be above 0, or the inclusive end
// would lie before the offset. After a failure the buffer's content is not to be used.
Failure ImageConnection::ReadRange(int64_t offset, size_t length, char* into) {
  const auto n = static_cast<int64_t>(length);
  const std::string describe =
      base::Format("GET %s bytes %lld-%lld", url_.c_str(), static_cast<long long>(offset),
                   static_cast<long long>(offset + n - 1));
  const Request request{
      .method = "GET",
      .url = url_,
      .headers = {base::Format("Range: bytes=%lld-%lld", static_cast<long long>(offset),
                               static_cast<long long>(offset + n - 1))},
      .describe = describe,
      .into = into,
      .intoLength = length};
  Answer answer;
  size_t received = 0;
  if (Failure f = Exchange(easy_, options_, request, 206, &answer, &received)) return f;
  // Status 206 alone does not prove that the right bytes came: both the range named and the count
  // received must match the request.
  if (!answer.contentRange.starts_with(ExpectedRange(offset, n)) || received != length) {
    return Failure::Of(
        base::Error::New(base::Format("%s: answered %zu bytes as %s", describe.c_str(), received,
                                      base::Quote(answer.contentRange).c_str())),
        answer.status);
  }
  return {};
}

// Splits the read into ranges of at most maxRange_ and moves on only after a range has arrived
// whole.
Failure ImageConnection::Read(int64_t offset, size_t length, char* into) {
  while (length > 0) {
    const size_t n = std::min(length, static_cast<size_t>(maxRange_));
    if (Failure f = ReadRange(offset, n, into)) {
      if (!RangeTooLarge(f, static_cast<int64_t>(n))) return f;
      // The position is unchanged, so the same bytes are asked for again in a shorter range. The
      // lower limit stays in maxRange_, which spares later reads on this connection the same
      // refusal.
      maxRange_ = std::min(maxRange_, HalvedRange(static_cast<int64_t>(n)));
      continue;
    }
    offset += static_cast<int64_t>(n);
    into += n;
    length -= n;
  }
  return {};
}

Failure ImageConnection::Write(int64_t offset, const char* data, size_t length, int64_t imageSize) {
  // An inclusive Content-Range cannot express an empty write: its end would be offset - 1.
  if (length == 0) return {};
  const auto start = static_cast<long long>(offset);
  const auto end = static_cast<long long>(offset + static_cast<int64_t>(length) - 1);
  // A negative imageSize stands for an unknown total, sent as "*". Otherwise 4096 bytes at 4096 of
  // 12288 are sent as "bytes 4096-8191/12288".
  const std::string total = imageSize < 0 ? "*" : std::to_string(static_cast<long long>(imageSize));
  const Request request{
      .method = "PUT",
      .url = url_,
      .body = std::string_view(data, length),
      .headers = {base::Format("Content-Range: bytes %lld-%lld/%s", start, end, total.c_str()),
                  "Content-Type: application/octet-stream",
                  // The agent takes the body at once; waiting for a 100 Continue costs a turn.
                  "Expect:"},
      .describe = base::Format("PUT %s bytes %lld-%lld", url_.c_str(), start, end)};
  Answer answer;
  return Exchange(easy_, options_, request, 200, &answer);
}

// A negative length leaves offset and size out of the body, as Flush needs. `op` goes into the
// JSON unescaped, so it must be a plain word.
Failure ImageConnection::Patch(const char* op, int64_t offset, int64_t length,
                               const std::string& describe) {
  const std::string body =
      length < 0 ? base::Format(R"({"op":"%s"})", op)
                 : base::Format(R"({"op":"%s","offset":%lld,"size":%lld})", op,
                                static_cast<long long>(offset), static_cast<long long>(length));
  Answer answer;
  const Request request{
      .method = "PATCH", .url = url_, .body = body, .headers = {kJson}, .describe = describe};
  return Exchange(easy_, options_, request, 200, &answer);
}

Failure ImageConnection::Zero(int64_t offset, int64_t length) {
  // A negative length must stop here: Patch would take it as an operation without a range.
  if (length <= 0) return {};
  return Patch(
      "zero", offset, length,
      base::Format("PATCH %s zero bytes %lld-%lld", url_.c_str(), static_cast<long long>(offset),
                   static_cast<long long>(offset + length - 1)));
}

Failure ImageConnection::Trim(int64_t offset, int64_t length) {
  // The same guard as in Zero, for the same reason.
  if (length <= 0) return {};
  return Patch(
      "trim", offset, length,
      base::Format("PATCH %s trim bytes %lld-%lld", url_.c_str(), static_cast<long long>(offset),
                   static_cast<long long>(offset + length - 1)));
}

// The -1 selects the body without a range; the 0 is not sent.
Failure ImageConnection::Flush() { return Patch("flush", 0, -1, "PATCH " + url_ + " flush"); }

}  // namespace vexlin::client
