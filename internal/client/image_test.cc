/*
 * Drives an ImageConnection against an HTTP server inside the test process and checks both ends of
 * the exchange: what the client put on the wire and what it handed back to its caller.
 * ScriptedAgent answers from the front of its script and then falls back to ranged reads of a
 * pattern image, so a retry made after the script has run out succeeds. The server's handler and
 * the test run on different threads and meet in the record of requests, which a mutex guards. The
 * tests make their calls first and then compare that record in order. The URL functions at the end
 * are checked as plain string tables, with no server.
 */
#include "internal/client/image.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cert/fingerprint.h"
#include "internal/cert/selfsigned.h"
#include "testing/bytes.h"
#include "testing/http_server.h"

namespace vexlin::client {
namespace {

// A power of two, so repeated halving gives round pieces: 1048576, 524288, 262144. The ranges
// expected by the halving test depend on this value.
constexpr int64_t kImageSize = 1 << 20;

// What the scripted agent saw of one request.
struct Seen {
  // Tables fill these by position, so their order is fixed. An empty `range` or `contentRange`
  // stands for a request without that header.
  std::string method = {}, target = {}, range = {}, contentRange = {}, body = {};
};

// One scripted answer. A "cut" answer declares more bytes than it sends, so the
// connection ends inside its body.
struct Step {
  // Scripts fill the fields by position, as in {503, "busy", false, "1"}. A Step left at its
  // defaults is also the answer to unscripted requests that are not ranged GETs.
  int status = 200;
  std::string body = {};
  bool cut = false;
  // Sent as the "Retry-After" header when not empty.
  std::string retryAfter = {};
};

// A stand-in for the agent: it answers each request with the next step of its script,
// and once the script is done, a GET with a range with the bytes of a 1 MiB pattern
// image (refusing ranges longer than `readLimit` as the agent does) and anything else
// with 200.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::vector<Step> script = {}, int64_t readLimit = INT64_MAX,
                         testing::ServerSetup setup = {})
      : script_(script.begin(), script.end()),
        readLimit_(readLimit),
        server_([this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); },
                std::move(setup)) {}

  std::string Url() const { return server_.Url("/ovirt-engine/api/images/t1"); }
  // Returns a copy made under the lock, since the server's thread may still append to `seen_`
  // while a test looks at the result.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // The request is read and recorded before any part of the answer is written. Once a client call
  // has returned with an answer, Requests() therefore already holds that request.
  void Serve(http::Request& r, http::ResponseWriter& w) {
    Seen seen{r.method, r.target, r.header.Get("Range"), r.header.Get("Content-Range"), ""};
    if (r.body) {
      char buf[65536];
      for (http::BodyRead got; !(got = r.body->Read(buf, sizeof buf)).eof && !got.err;) {
        seen.body.append(buf, got.n);
      }
    }
    Step step;
    bool scripted = false;
    {
      // One lock covers both recording the request and taking its step, so the n-th entry of
      // `seen_` is the request that got the n-th step of the script. It is released before the
      // answer is written.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
        scripted = true;
      }
    }
    // The script goes first even for a ranged GET, which lets a test answer one with a 502 or with
    // a 206 that lacks "Content-Range".
    if (!scripted && r.method == "GET" && !seen.range.empty()) return ServeRange(seen.range, w);
    if (!step.retryAfter.empty()) w.Header().Set("Retry-After", step.retryAfter);
    // With an empty body this declares 100 bytes and sends none, so the client sees the transfer
    // end early although the status was a success.
    if (step.cut) w.Header().Set("Content-Length", std::to_string(step.body.size() + 100));
    w.WriteHeader(step.status);
    w.Write(step.body.data(), step.body.size());
  }

  // Needs both ends of the range: for "bytes=1000-1009" the dash is at 10, the 4 characters from 6
  // give 1000 and the rest gives 1009. An open range such as "bytes=0-" would make std::stoll
  // throw.
  void ServeRange(const std::string& range, http::ResponseWriter& w) {
    const size_t dash = range.find('-');
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = std::stoll(range.substr(dash + 1));
    // Both ends are inclusive, hence the 1: 0-262143 is 262144 bytes. A range of exactly
    // `readLimit_` bytes is still served.
    if (last - first + 1 > readLimit_) {
      w.WriteHeader(416);
      // Status and text together are what the client takes for a refusal by length; 16 counts the
      // newline, which the client leaves out of its failure text.
      w.Write("range too large\n", 16);
      return;
    }
    // The total after the "/" is where ReadSize gets the image size: a read of 0-0 is answered
    // with "bytes 0-0/1048576".
    w.Header().Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(kImageSize));
    w.WriteHeader(206);
    const std::string bytes = testing::PatternBytes(first, last - first + 1);
    w.Write(bytes.data(), bytes.size());
  }

  // Guards `script_` and `seen_`. `readLimit_` is set in the constructor and then just read, so it
  // needs no lock.
  std::mutex mu_;
  std::deque<Step> script_;
  std::vector<Seen> seen_;
  int64_t readLimit_;
  // Declared last so that the members its handler uses are built before the server can call it,
  // and are destroyed after it.
  testing::TestServer server_;
};

// A Failure tests as true when something failed, so EXPECT_FALSE and ASSERT_FALSE around a client
// call mean that it succeeded. EXPECT is used here because ASSERT needs a function that returns
// void.
std::unique_ptr<ImageConnection> Connect(const std::string& url, const AgentOptions& options = {}) {
  std::unique_ptr<ImageConnection> image;
  EXPECT_FALSE(ImageConnection::Open(url, options, &image));
  return image;
}

// Makes nine calls that must lead to seven requests: the empty Write and the empty Zero leave no
// trace in the record.
TEST(ImageConnection, SpeaksTheImageApi) {
  ScriptedAgent agent;
  auto image = Connect(agent.Url());
  const std::string data = "hello";
  // 5 bytes at offset 5 of an image of 100 give "bytes 5-9/100". The next call leaves the size out
  // and so sends "*" in its place.
  ASSERT_FALSE(image->Write(5, data.data(), data.size(), 100));
  ASSERT_FALSE(image->Write(7, data.data(), data.size()));
  ASSERT_FALSE(image->Write(9, data.data(), 0));  // sends nothing
  ASSERT_FALSE(image->Zero(4096, 8192));
  ASSERT_FALSE(image->Zero(4096, 0));  // sends nothing
  ASSERT_FALSE(image->Trim(0, 512));
  ASSERT_FALSE(image->Flush());
  bool writable = false;
  // Goes out as a zero of size 0 at offset 0, the very request that Zero itself skips for an empty
  // length.
  ASSERT_FALSE(image->CanWrite(&writable));
  EXPECT_TRUE(writable);
  std::string got(10, '\0');
  ASSERT_FALSE(image->Read(1000, got.size(), got.data()));
  EXPECT_EQ(got, testing::PatternBytes(1000, 10));
  const std::string path = "/ovirt-engine/api/images/t1";
  const std::vector<Seen> want = {
      {"PUT", path, "", "bytes 5-9/100", "hello"},
      {"PUT", path, "", "bytes 7-11/*", "hello"},
      {"PATCH", path, "", "", R"({"op":"zero","offset":4096,"size":8192})"},
      {"PATCH", path, "", "", R"({"op":"trim","offset":0,"size":512})"},
      {"PATCH", path, "", "", R"({"op":"flush"})"},
      {"PATCH", path, "", "", R"({"op":"zero","offset":0,"size":0})"},
      {"GET", path, "bytes=1000-1009", "", ""},
  };
  const std::vector<Seen> seen = agent.Requests();
  // An ASSERT, because the loop below indexes `seen` by the length of `want` and would run past
  // its end if requests were missing.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
    EXPECT_EQ(seen[i].range, want[i].range) << i;
    EXPECT_EQ(seen[i].contentRange, want[i].contentRange) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
  }
}

TEST(ImageConnection, SizeAndExtents) {
  // Steps are used up in the order of the calls below: two for ReadSize, then three for
  // ReadExtents. Adding or moving a call shifts the answers of those after it.
  ScriptedAgent agent({
      {206, "x"},  // no Content-Range: no size
      {200, ""},   // an empty image
      {200, R"([{"start":0,"length":4096,"zero":true},{"start":4096,"length":5}])"},
      {200, "[]"},
      {200, "{}"},
  });
  auto image = Connect(agent.Url() + "?k=v");
  // Starts at -1 so that the 0 read from the empty image is known to have been stored.
  int64_t size = -1;
  Failure f = image->ReadSize(&size);
  EXPECT_EQ(f.Text(), "GET " + agent.Url() + "?k=v bytes 0-0: no image size in Content-Range \"\"");
  ASSERT_FALSE(image->ReadSize(&size));
  EXPECT_EQ(size, 0);
  std::vector<Extent> listed;
  ASSERT_FALSE(image->ReadExtents(ExtentsContext::kRegistered, &listed));
  // The second extent has no "zero" key in the JSON and is read as false.
  EXPECT_EQ(listed, (std::vector<Extent>{{0, 4096, true}, {4096, 5, false}}));
  // `listed` still holds two extents from the call before; finding it empty shows that the result
  // replaces the vector's content instead of being added to it.
  ASSERT_FALSE(image->ReadExtents(ExtentsContext::kAllocation, &listed));
  EXPECT_TRUE(listed.empty());
  f = image->ReadExtents(ExtentsContext::kRegistered, &listed);
  EXPECT_EQ(f.Text(), "GET " + agent.Url() + "/extents?k=v: extents answer is not a JSON array");
  ASSERT_FALSE(image->ReadSize(&size));  // the script is done: the pattern image answers
  EXPECT_EQ(size, kImageSize);
  const std::vector<Seen> seen = agent.Requests();
  // Six calls made six requests, so neither the missing "Content-Range" nor the answer that is no
  // array was asked for again.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2].target, "/ovirt-engine/api/images/t1/extents?k=v");
  EXPECT_EQ(seen[3].target, "/ovirt-engine/api/images/t1/extents?k=v&context=allocation");
}

TEST(ImageConnection, ReadsInHalvesWhatTheAgentRefusesAsTooLarge) {
  ScriptedAgent agent({}, 300000);
  auto image = Connect(agent.Url());
  std::string got(kImageSize, '\0');
  ASSERT_FALSE(image->Read(0, got.size(), got.data()));
  EXPECT_EQ(got, testing::PatternBytes(0, kImageSize));
  // 1 MiB and 512 KiB refused, then 256 KiB pieces; a later read starts at 256 KiB.
  got.resize(300000);
  // 300000 bytes would just fit the agent's limit, yet the read goes out as 262144 and 37856
  // bytes, because the connection keeps the length it came down to in the first read.
  ASSERT_FALSE(image->Read(0, got.size(), got.data()));
  std::vector<std::string> ranges;
  for (const Seen& s : agent.Requests()) ranges.push_back(s.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=0-524287", "bytes=0-262143",
                                              "bytes=262144-524287", "bytes=524288-786431",
                                              "bytes=786432-1048575", "bytes=0-262143",
                                              "bytes=262144-299999"}));

  // An agent that refuses even 64 KiB fails the read with its answer.
  ScriptedAgent tight({}, 1000);
  auto small = Connect(tight.Url());
  got.resize(65536);
  // 65536 is kMinHalvedRange, so there is no room to halve and the 416 becomes the read's failure.
  Failure f = small->Read(0, got.size(), got.data());
  EXPECT_EQ(f.status, 416);
  EXPECT_EQ(f.Text(), "GET " + tight.Url() + " bytes 0-65535: 416 range too large");
}

// Every case reads bytes 0-9 from a fresh agent. Two requests mean the client tried again; where
// the script had one step, the second attempt gets the pattern image and succeeds.
TEST(ImageConnection, RetriesOnceWhatAnotherAttemptMayMend) {
  // Sent with a 502, a status that is otherwise tried again: here the text alone, naming a full
  // device, must stop the client after one request.
  const std::string nospace =
      "nbd_pwrite failed offset=0 length=5: write: No space left on device (errno=28 no space "
      "left on device)";
  struct Case {
    const char* name;
    std::vector<Step> script;
    size_t requests;   // how many the client made
    // Follows "GET URL bytes 0-9" in the full text. The words ORIGIN and URL stand for the agent's
    // address, which is known once its server runs.
    std::string says;  // the failure's text after the request, empty for success
  };
  // When both attempts fail, the text is that of the later answer: "first" then "second" reports
  // "502 second".
  const Case cases[] = {
      {"an answer cut short", {{206, "", true}}, 2, ""},
      {"a 502", {{502, "nbd: gone"}}, 2, ""},
      {"a 503 with Retry-After", {{503, "busy", false, "1"}}, 2, ""},
      {"two 502s", {{502, "first"}, {502, "second"}}, 2, ": 502 second"},
      {"a 501", {{501, "not implemented"}}, 1, ": 501 not implemented"},
      {"a lasting cause", {{502, nospace}}, 1, ": 502 " + nospace},
      {"a 404 of the router",
       {{404, "404 page not found"}},
       1,
       ": 404 page not found: URL is not the image URL of a vexlin agent, which reads "
       "ORIGIN/ovirt-engine/api/images/TRANSFER-ID"},
      {"a missing transfer",
       {{404, "transfer descriptor not found"}},
       1,
       ": 404 transfer descriptor not found"},
      {"no text", {{500, ""}, {500, ""}}, 2, ": 500 (no text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(c.script);
    auto image = Connect(agent.Url());
    std::string got(10, '\0');
    Failure f = image->Read(0, got.size(), got.data());
    EXPECT_EQ(agent.Requests().size(), c.requests);
    if (c.says.empty()) {
      EXPECT_FALSE(f) << f.Text();
      EXPECT_EQ(got, testing::PatternBytes(0, 10));
      continue;
    }
    std::string says = c.says;
    for (const auto& [word, value] :
         {std::pair<std::string, std::string>{"ORIGIN",
                                              agent.Url().substr(0, agent.Url().find("/ovirt"))},
          {"URL", agent.Url()}}) {
      // Replaces the first match alone. In the router's 404 line that is the leading "URL", while
      // the later "image URL" is part of the message and stays.
      if (size_t at = says.find(word); at != std::string::npos) {
        says.replace(at, word.size(), value);
      }
    }
    EXPECT_EQ(f.Text(), "GET " + agent.Url() + " bytes 0-9" + says);
    // In the failing cases the last step of the script is also the last answer the client got, so
    // its status is the one to expect.
    EXPECT_EQ(f.status, c.script.back().status);
  }
}

TEST(ImageConnection, ADownloadTransferIsNotWritable) {
  ScriptedAgent agent({{403, "transfer descriptor is not for upload"}});
  auto image = Connect(agent.Url());
  // Starts true so that the check below proves CanWrite cleared it.
  bool writable = true;
  Failure f = image->CanWrite(&writable);
  EXPECT_FALSE(writable);
  EXPECT_EQ(f.status, 403);
  EXPECT_EQ(f.agentText, "transfer descriptor is not for upload");
  EXPECT_EQ(f.Text(),
            "PATCH " + agent.Url() + " zero 0 bytes: 403 transfer descriptor is not for upload");
}

TEST(ImageConnection, TlsTrustAndTheWrongScheme) {
  cert::Credential credential;
  ASSERT_FALSE(cert::GenerateRuntimeSelfSigned(&credential));
  const std::string fingerprint = cert::Sha256Fingerprint(credential.certificate.get());
  testing::ServerSetup tls;
  tls.mode = testing::ServeMode::kConfig;
  tls.config = http::TLSConfig{credential.certificate, credential.privateKey, 0};
  ScriptedAgent https({}, INT64_MAX, tls);
  ScriptedAgent plain;
  const std::string other = "00" + fingerprint.substr(2);
  const std::string httpsUrl = https.Url();
  // Just the scheme is swapped and the port stays, so each of these two URLs reaches a server that
  // speaks the other protocol.
  std::string plainAsHttps = plain.Url();
  plainAsHttps.replace(0, 4, "https");
  std::string httpsAsPlain = httpsUrl;
  httpsAsPlain.replace(0, 5, "http");
  struct Case {
    const char* name;
    std::string url;
    AgentOptions options;
    // "HINT" and "SUFFIX" are markers, not texts: in those cases part of the line is the TLS
    // library's own wording, so the test looks for the stable part.
    std::string says;  // after "GET URL bytes 0-0: "; empty for success
  };
  AgentOptions pinned, wrongPin, insecure, http2Pinned;
  pinned.pinSha256 = fingerprint;
  wrongPin.pinSha256 = other;
  insecure.insecure = true;
  // Copies the pin, so it has to come after `pinned.pinSha256` is set.
  http2Pinned = pinned;
  http2Pinned.http2 = true;
  const Case cases[] = {
      {"the pinned certificate", httpsUrl, pinned, ""},
      {"the pin over HTTP/2", httpsUrl, http2Pinned, ""},
      {"no check", httpsUrl, insecure, ""},
      {"another pin", httpsUrl, wrongPin,
       "the agent's certificate has sha256=" + fingerprint + ", not the pinned " + other},
      {"https to a plain agent", plainAsHttps, insecure, "SUFFIX"},
      // The system's store does not know a runtime certificate: the line says how to
      // trust it.
      {"no trust given", httpsUrl, {}, "HINT"},
      {"http to an https agent",
       httpsAsPlain,
       {},
       "400 Client sent an HTTP request to an HTTPS server.: the agent serves HTTPS; use an "
       "https:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The HTTPS agent is shared by the cases and its record grows, so the wrong-pin case compares
    // counts from before and after its own request.
    const size_t before = https.Requests().size();
    auto image = Connect(c.url, c.options);
    int64_t size = 0;
    Failure f = image->ReadSize(&size);
    if (c.says.empty()) {
      EXPECT_FALSE(f) << f.Text();
      EXPECT_EQ(size, kImageSize);
    } else if (c.says == "HINT") {
      EXPECT_NE(f.Text().find("certificate"), std::string::npos) << f.Text();
      EXPECT_NE(f.Text().find("; trust the agent's certificate with --ca-file FILE or "
                              "--pin-sha256 FP (the agent logs its fingerprint at start"),
                std::string::npos)
          << f.Text();
      EXPECT_TRUE(f.final) << "a refused certificate is refused again";
    } else if (c.says == "SUFFIX") {
      EXPECT_TRUE(f.Text().ends_with(": the agent serves plain HTTP; use an http:// URL"))
          << f.Text();
    } else {
      EXPECT_EQ(f.Text(), "GET " + c.url + " bytes 0-0: " + c.says);
    }
    // True for the wrong-pin case alone. The handshake is refused before any HTTP is sent: the
    // agent records nothing new and the status stays 0, as no answer came.
    if (c.options.pinSha256 == other) {
      EXPECT_EQ(https.Requests().size(), before) << "a request reached the wrong certificate";
      EXPECT_EQ(f.status, 0);
      EXPECT_TRUE(f.final) << "a refused pin is not tried again";
    }
  }
}

TEST(ImageUrlOf, DropsOneSlashThatEndsThePath) {
  const std::string i = "https://h:16445/ovirt-engine/api/images/ID";
  // A slash is dropped when it ends a longer path, even with a query or fragment behind it. The
  // lone "/" after a host is kept.
  const std::pair<std::string, std::string> cases[] = {
      {i, i},
      {i + "/", i},
      {i + "/?x=1", i + "?x=1"},
      {i + "/#f", i + "#f"},
      {i + "?a=b/", i + "?a=b/"},  // a slash in the query is the query's
      {i + "//", i + "//"},        // more than one: the URL is wrong, and said so by the agent
      {"http://h:1/", "http://h:1/"},
      {"http://h:1", "http://h:1"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(ImageUrlOf(given), want) << given;
}

TEST(ExtentsUrl, GoesOnThePathAndKeepsTheQuery) {
  struct Case {
    // `extents` is the result for the default context, `allocation` the one for kAllocation.
    std::string image, extents, allocation;
  };
  const std::string i = "https://h:16445/ovirt-engine/api/images/ID";
  const std::string e = i + "/extents";
  const std::string a = "context=allocation";
  // The added parameter is joined with "&" after an existing query but directly after a bare "?",
  // and it goes before a fragment: "ID?x=1#f" gives "ID/extents?x=1&context=allocation#f". A slash
  // that ends the path is dropped first, so no "//extents" appears.
  const Case cases[] = {
      {i, e, e + "?" + a},
      {i + "?x=1", e + "?x=1", e + "?x=1&" + a},
      {i + "?x=1&y=a/b", e + "?x=1&y=a/b", e + "?x=1&y=a/b&" + a},  // a "/" in the query
      {i + "?", e + "?", e + "?" + a},
      {i + "#f", e + "#f", e + "?" + a + "#f"},
      {i + "?x=1#f", e + "?x=1#f", e + "?x=1&" + a + "#f"},
      {i + "/", e, e + "?" + a},
      {i + "/?x=1", e + "?x=1", e + "?x=1&" + a},
      {"http://h:1", "http://h:1/extents", "http://h:1/extents?" + a},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtentsUrl(c.image), c.extents) << c.image;
    EXPECT_EQ(ExtentsUrl(c.image, ExtentsContext::kAllocation), c.allocation) << c.image;
  }
}

}  // namespace
}  // namespace vexlin::client
