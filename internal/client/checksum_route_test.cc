/*
 * Checks the reading of a checksum answer, the URL it is asked at, and the error a caller gets
 * when the agent refuses. The first test feeds ReadChecksumAnswer literal bodies and needs no
 * server. The second starts a local HTTP server for each case and goes through ImageConnection, so
 * status and text are seen as a caller sees them. Errors are matched by how they begin, which
 * leaves the tail of a message free to change.
 */
#include "internal/client/checksum_route.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/client/image.h"
#include "testing/http_server.h"

namespace vexlin::client {
namespace {

const std::string kHex(64, 'a');

TEST(ChecksumRoute, ReadsTheAnswerAndRefusesAnyOther) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  // The size of 1000 is below one block of 65536, so the reader must not insist on whole blocks.
  const std::string good = R"({"algorithm":"sha256-blocks","block_size":65536,"checksum":")" +
                           kHex + R"(","size":1000})";
  const Case cases[] = {
      {good, ""},
      {"[]", "checksum answer is not a JSON object"},
      {"{", "checksum answer is not JSON: "},
      {R"({"algorithm":"sha256-blocks","block_size":65536,"checksum":")" + kHex + "\"}",
       "checksum answer lacks"},
      {R"({"algorithm":"md5","block_size":65536,"checksum":")" + kHex + R"(","size":1})",
       "checksum answer is of algorithm \"md5\", not sha256-blocks"},
      {R"({"algorithm":"sha256-blocks","block_size":4194304,"checksum":")" + kHex +
           R"(","size":1})",
       "checksum answer is in blocks of 4194304 bytes, not the 65536 asked for"},
      {R"({"algorithm":"sha256-blocks","block_size":65536,"checksum":")" + std::string(64, 'A') +
           R"(","size":1})",
       "checksum answer's \"checksum\" is not 64 lower-case hex digits"},
      {R"({"algorithm":"sha256-blocks","block_size":65536,"checksum":"ab","size":1})",
       "checksum answer's \"checksum\" is not 64 lower-case hex digits"},
  };
  for (const Case& c : cases) {
    ImageChecksum sum;
    base::Error err = ReadChecksumAnswer(c.body, 65536, &sum);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(sum.algorithm, "sha256-blocks");
      EXPECT_EQ(sum.blockSize, 65536);
      EXPECT_EQ(sum.hex, kHex);
      EXPECT_EQ(sum.size, 1000);
    } else {
      // Position 0 makes this a prefix match: for the body "{" the parser's own reason follows the
      // expected text.
      EXPECT_EQ(err.Text().find(c.error), 0u) << c.body << ": " << err.Text();
    }
  }
  // The URL already has a query, so the route must go in before the "?" and block_size must join
  // with "&".
  EXPECT_EQ(ChecksumUrl("http://h:1/ovirt-engine/api/images/ID?x=1", 65536),
            "http://h:1/ovirt-engine/api/images/ID/checksum?x=1&block_size=65536");
}

// Two cases share status 404 and differ only in the body's text, so the hint about a lacking route
// must depend on that text and not on the status alone.
TEST(ChecksumRoute, AnAgentWithoutTheRouteIsToldApart) {
  struct Case {
    int status;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {404, "transfer descriptor not found", ": 404 transfer descriptor not found"},
      {404, "404 page not found",
       ": 404 page not found: the agent has no checksum route (a vexlin agent older than this "
       "client?), or "},
      {400, "invalid block_size: 65536", ": 400 invalid block_size: 65536"},
  };
  for (const Case& c : cases) {
    testing::TestServer agent([&](http::Request&, http::ResponseWriter& w) {
      w.WriteHeader(c.status);
      w.Write(c.text.data(), c.text.size());
    });
    const std::string url = agent.Url("/ovirt-engine/api/images/t1");
    std::unique_ptr<ImageConnection> image;
    // Opening has to succeed although this server refuses every request; the refusal is to surface
    // in ReadChecksum.
    ASSERT_FALSE(ImageConnection::Open(url, AgentOptions{}, &image));
    ImageChecksum sum;
    Failure f = image->ReadChecksum(65536, &sum);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.Text().find("GET " + url + "/checksum?block_size=65536" + c.error), 0u) << f.Text();
  }
}

}  // namespace
}  // namespace vexlin::client
