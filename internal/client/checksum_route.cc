/*
 * Asks the agent for an image's checksum and turns its JSON answer into an ImageChecksum.
 * ReadChecksum builds the URL with ChecksumUrl, sends a GET through Exchange and hands the body to
 * ReadChecksumAnswer, which accepts it only if the algorithm and block size are the expected ones.
 * A failure at either stage comes back with a text that names the route.
 */
#include "internal/client/checksum_route.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/client/image.h"
#include "internal/imagesum/imagesum.h"

namespace vexlin::client {
namespace {

constexpr std::string_view kAlgorithm = imagesum::kAlgorithm;
constexpr std::string_view kNoDescriptor = "transfer descriptor not found";

// Holds for an empty text too, so the caller checks the length itself.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string ChecksumUrl(const std::string& url, int64_t blockSize) {
  return ImageRouteUrl(url, "checksum", "block_size=" + std::to_string(blockSize));
}

// `*sum` is written only after the last check has passed, so a refused answer leaves the caller's
// value as it was.
base::Error ReadChecksumAnswer(std::string_view body, int64_t blockSize, ImageChecksum* sum) {
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(body, ec);
  if (ec) return base::Error::New("checksum answer is not JSON: " + ec.message());
  const boost::json::object* o = answer.if_object();
  if (o == nullptr) return base::Error::New("checksum answer is not a JSON object");
  const boost::json::value* algorithm = o->if_contains("algorithm");
  const boost::json::value* block = o->if_contains("block_size");
  const boost::json::value* checksum = o->if_contains("checksum");
  const boost::json::value* size = o->if_contains("size");
  // The null tests come first so that a missing member is not dereferenced. is_int64 goes by how
  // the number was parsed: 4096 passes, while 4096.0 becomes a double and is refused.
  if (algorithm == nullptr || !algorithm->is_string() || block == nullptr || !block->is_int64() ||
      checksum == nullptr || !checksum->is_string() || size == nullptr || !size->is_int64() ||
      size->get_int64() < 0) {
    return base::Error::New(
        "checksum answer lacks a string \"algorithm\" and \"checksum\" or an integral "
        "\"block_size\" and \"size\"");
  }
  // This view and `hex` point into `answer`, which ends with the function, so `*sum` gets string
  // copies.
  const std::string_view name = algorithm->get_string();
  if (name != kAlgorithm) {
    return base::Error::New("checksum answer is of algorithm \"" + std::string(name) + "\", not " +
                            std::string(kAlgorithm));
  }
  if (block->get_int64() != blockSize) {
    return base::Error::New("checksum answer is in blocks of " +
                            std::to_string(block->get_int64()) + " bytes, not the " +
                            std::to_string(blockSize) + " asked for");
  }
  const std::string_view hex = checksum->get_string();
  if (hex.size() != 64 || !IsLowerHex(hex)) {
    return base::Error::New("checksum answer's \"checksum\" is not 64 lower-case hex digits");
  }
  *sum = ImageChecksum{std::string(name), blockSize, std::string(hex), size->get_int64()};
  return {};
}

Failure ImageConnection::ReadChecksum(int64_t blockSize, ImageChecksum* sum) {
  const std::string route = ChecksumUrl(url_, blockSize);
  Answer answer;
  // slowAnswer lifts the stall limit, which would otherwise end a request that stays silent while
  // the agent computes.
  const Request request{.method = "GET", .url = route, .slowAnswer = true};
  if (Failure f = Exchange(easy_, options_, request, 200, &answer)) {
    // The agent's own 404 text means the transfer is not there and passes through unchanged; other
    // 404 texts are taken as the router's, for an unknown path.
    if (f.status == 404 && f.agentText != kNoDescriptor) {
      // The router's own text already starts with the status ("404 page not found").
      const std::string text = f.agentText.starts_with("404") ? f.agentText : "404 " + f.agentText;
      return Failure::Of(base::Error::New("GET " + route + ": " + text +
                                          ": the agent has no checksum route (a vexlin agent "
                                          "older than this client?), or " +
                                          url_ + " is not the image URL of a transfer"),
                         f.status);
    }
    return f;
  }
  // The agent did answer, so its status is kept, and Failure::Of marks the failure final.
  if (base::Error err = ReadChecksumAnswer(answer.body, blockSize, sum)) {
    return Failure::Of(base::Error::New("GET " + route + ": " + err.Text()), answer.status);
  }
  return {};
}

}  // namespace vexlin::client
