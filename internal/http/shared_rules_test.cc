// The rules HTTP/1.x and HTTP/2 share, driven through the functions both protocols
// call: request assembly (target, Host, body length, Expect) and the wire rules.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/http/http1.h"
#include "internal/http/http2.h"
#include "internal/http/listener.h"
#include "internal/http/request_assembly.h"
#include "internal/http/request_target.h"
#include "internal/http/tcp_conn.h"
#include "internal/http/wire_rules.h"

namespace vexlin::http {
namespace {

// One row of the table below, filled by position, so the order of the members matters. A row that
// expects a refusal can stop after the status, because the loop does not compare the request's
// parts for it.
struct AssemblyCase {
  const char* name;
  RequestHead head;
  // The outcome: a refusal's status (0: none) and detail, or the request's parts.
  int refusal = 0;
  // Compared even when a row leaves it out: "malformed escape" gives only 400 and so demands an
  // empty detail.
  const char* detail = "";
  const char* path = "";
  const char* rawQuery = "";
  const char* host = "";
  // -1 stands for a body whose length is not known in advance, as in the "chunked" and "h2
  // undeclared" rows.
  int64_t contentLength = 0;
  bool expectsContinue = false;
};

// Builds the input of AssembleRequest without a connection. A `framedLength` with a value settles
// the body length; nullopt leaves it to the content-length field. With "content-length: 12",
// nullopt gives 12 ("h2 declared") but 0 gives 0 ("h2 ended stream").
RequestHead Head(const char* proto, const char* method, const char* target,
                 std::vector<std::pair<const char*, const char*>> fields,
                 std::optional<int64_t> framedLength, const char* authority = "") {
  RequestHead h;
  h.proto = proto;
  h.method = method;
  h.target = target;
  h.authority = authority;
  // Fields go in one by one and in order, so a name may come twice; the "two hosts" rows depend on
  // that.
  for (const auto& [name, value] : fields) h.header.Add(name, value);
  h.framedLength = framedLength;
  return h;
}

constexpr const char* kH10 = "HTTP/1.0";
constexpr const char* kH11 = "HTTP/1.1";
constexpr const char* kH2 = "HTTP/2.0";

TEST(RequestAssembly, Table) {
  // Some rows differ by protocol on purpose. An unknown Expect is refused with 417 on HTTP/1.1 but
  // passes on HTTP/2, a missing Host is refused only on HTTP/1.1, and CONNECT passes there without
  // one. An unusable HTTP/2 content-length ("+1") is no refusal either: the length just becomes
  // -1.
  const AssemblyCase cases[] = {
      // Targets.
      {"origin form", Head(kH11, "GET", "/a%20b?x=1&y", {{"Host", "h"}}, 0), 0, "", "/a b", "x=1&y",
       "h"},
      {"absolute form", Head(kH11, "GET", "http://h:80/p?q", {{"Host", "h"}}, 0), 0, "", "/p", "q",
       "h"},
      {"asterisk", Head(kH11, "OPTIONS", "*", {{"Host", "h"}}, 0), 0, "", "*", "", "h"},
      {"connect authority", Head(kH11, "CONNECT", "[::1]:443", {}, 0), 0, "", "", "", ""},
      {"malformed escape", Head(kH11, "GET", "/a%zz", {{"Host", "h"}}, 0), 400},
      {"short escape", Head(kH11, "GET", "/a%2", {{"Host", "h"}}, 0), 400},
      {"no target form", Head(kH11, "GET", "a/b", {{"Host", "h"}}, 0), 400},
      {"h2 malformed escape", Head(kH2, "GET", "/%g0", {}, 0, "h"), 400},
      {"h2 path", Head(kH2, "GET", "/x%2Fy?k=v", {}, 0, "h"), 0, "", "/x/y", "k=v", "h"},
      {"h2 connect", Head(kH2, "CONNECT", "", {}, std::nullopt, "[::1]:443"), 0, "", "", "",
       "[::1]:443", -1},
      // Host.
      {"h1.1 without host", Head(kH11, "GET", "/", {}, 0), 400, "missing required Host header"},
      {"h1.0 without host", Head(kH10, "GET", "/", {}, 0), 0, "", "/", "", ""},
      {"two hosts", Head(kH11, "GET", "/", {{"Host", "a"}, {"host", "b"}}, 0), 400,
       "too many Host headers"},
      {"two hosts on h1.0", Head(kH10, "GET", "/", {{"Host", "a"}, {"Host", "a"}}, 0), 400,
       "too many Host headers"},
      {"h2 authority wins", Head(kH2, "GET", "/", {{"host", "other"}}, 0, "auth"), 0, "", "/", "",
       "auth"},
      {"h2 host without authority", Head(kH2, "GET", "/", {{"host", "hh"}}, 0), 0, "", "/", "",
       "hh"},
      {"h2 without any host", Head(kH2, "GET", "/", {}, 0), 0, "", "/", "", ""},
      // Body length.
      {"framed length", Head(kH11, "PUT", "/", {{"Host", "h"}}, 7), 0, "", "/", "", "h", 7},
      {"chunked", Head(kH11, "PUT", "/", {{"Host", "h"}}, -1), 0, "", "/", "", "h", -1},
      {"h2 declared", Head(kH2, "PUT", "/", {{"content-length", "12"}}, std::nullopt, "h"), 0, "",
       "/", "", "h", 12},
      {"h2 undeclared", Head(kH2, "PUT", "/", {}, std::nullopt, "h"), 0, "", "/", "", "h", -1},
      {"h2 ended stream", Head(kH2, "PUT", "/", {{"content-length", "12"}}, 0, "h"), 0, "", "/", "",
       "h", 0},
      {"h2 bad length", Head(kH2, "PUT", "/", {{"content-length", "+1"}}, std::nullopt, "h"), 0, "",
       "/", "", "h", -1},
      // Expect.
      {"continue", Head(kH11, "PUT", "/", {{"Host", "h"}, {"Expect", "100-Continue"}}, 4), 0, "",
       "/", "", "h", 4, true},
      {"continue, empty body",
       Head(kH11, "PUT", "/", {{"Host", "h"}, {"Expect", "100-continue"}}, 0), 0, "", "/", "", "h",
       0, false},
      {"continue on h1.0", Head(kH10, "PUT", "/", {{"Expect", "100-continue"}}, 4), 0, "", "/", "",
       "", 4, false},
      {"continue, chunked", Head(kH11, "PUT", "/", {{"Host", "h"}, {"Expect", "100-continue"}}, -1),
       0, "", "/", "", "h", -1, true},
      {"unknown expectation", Head(kH11, "PUT", "/", {{"Host", "h"}, {"Expect", "something"}}, 4),
       417},
      {"h2 continue", Head(kH2, "PUT", "/", {{"expect", "100-continue"}}, std::nullopt, "h"), 0, "",
       "/", "", "h", -1, true},
      {"h2 continue, ended", Head(kH2, "PUT", "/", {{"expect", "100-continue"}}, 0, "h"), 0, "",
       "/", "", "h", 0, false},
      {"h2 unknown expectation",
       Head(kH2, "PUT", "/", {{"expect", "something"}}, std::nullopt, "h"), 0, "", "/", "", "h", -1,
       false},
      // Checks come in order: the target first.
      {"bad target before host", Head(kH11, "GET", "/%", {}, 0), 400, ""},
      {"host before expect", Head(kH11, "PUT", "/", {{"Expect", "x"}}, 4), 400,
       "missing required Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    // Starts as true so that the rows expecting false prove that AssembleRequest writes the flag,
    // rather than leaving it as it was.
    bool expectsContinue = true;
    std::optional<Refusal> refusal = AssembleRequest(c.head, &req, &expectsContinue);
    if (c.refusal != 0) {
      // An assertion, since the next lines dereference the optional. It ends the whole test at
      // this row, so later rows do not run.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status, c.refusal);
      // Knows two texts only: a refusal other than 400 is taken to be 417. A row with a third
      // status needs its text added here.
      EXPECT_EQ(refusal->statusText,
                c.refusal == 400 ? "400 Bad Request" : "417 Expectation Failed");
      EXPECT_EQ(refusal->detail, c.detail);
      continue;
    }
    // The message dereferences `refusal`, which is fine because it is evaluated only when the
    // assertion fails, and then there is a value.
    ASSERT_FALSE(refusal.has_value()) << refusal->statusText << ": " << refusal->detail;
    EXPECT_EQ(req.method, c.head.method);
    EXPECT_EQ(req.proto, c.head.proto);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.rawQuery);
    EXPECT_EQ(req.header.Get("Host"), c.host);
    EXPECT_EQ(req.contentLength, c.contentLength);
    EXPECT_EQ(expectsContinue, c.expectsContinue);
  }
}

// ":authority" becomes the first field; the other fields keep their order.
TEST(RequestAssembly, AuthorityLeadsTheFields) {
  // The host field sits between two others to show that it is dropped, not moved: "x" is gone from
  // the result, and "auth" stands in front under the name "Host".
  RequestHead h = Head(kH2, "GET", "/", {{"a", "1"}, {"host", "x"}, {"b", "2"}}, 0, "auth");
  Request req;
  bool expectsContinue = false;
  ASSERT_FALSE(AssembleRequest(h, &req, &expectsContinue).has_value());
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "auth"}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(req.header.Fields(), want);
}

TEST(WireRules, ContentLength) {
  // The limit is the largest int64_t: 9223372036854775807 parses and one more gives nullopt
  // instead of wrapping round. Leading zeros are accepted, but a sign, a blank, a list or a hex
  // prefix is not.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1,1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseContentLength(text), want) << text;
}

// 205 is in the second group, so it counts as allowing a body, and so does a status outside the
// usual classes such as 999.
TEST(WireRules, StatusesWithoutBody) {
  for (int status : {100, 101, 199, 204, 304}) EXPECT_FALSE(StatusAllowsBody(status)) << status;
  for (int status : {200, 201, 203, 205, 301, 400, 417, 500, 999}) {
    EXPECT_TRUE(StatusAllowsBody(status)) << status;
  }
}

// Checks the shape only, not that the weekday fits the date. Seconds may start with 6, which lets
// a leap second through. The failure message calls HttpDate again and may show a later time than
// the one that failed.
TEST(WireRules, DateForm) {
  EXPECT_TRUE(std::regex_match(
      HttpDate(), std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                             "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << HttpDate();
}

// Changes one part at a time, to show that the method and the target must both match.
TEST(WireRules, OptionsAsterisk) {
  Request req;
  req.method = "OPTIONS";
  req.target = "*";
  EXPECT_TRUE(IsOptionsAsterisk(req));
  req.target = "/";
  EXPECT_FALSE(IsOptionsAsterisk(req));
  req.method = "GET";
  req.target = "*";
  EXPECT_FALSE(IsOptionsAsterisk(req));
}

// Paths and queries decode differently. In a path "+" stays as it is and a broken escape fails the
// call; in a query "+" becomes a space and broken escapes such as "%zz" and "%4" are kept
// literally.
TEST(Escapes, HexPathAndQuery) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);

  std::string path;
  EXPECT_TRUE(PathUnescape("/a+b%2f%41", &path));
  EXPECT_EQ(path, "/a+b/A");
  EXPECT_FALSE(PathUnescape("/a%4", &path));

  EXPECT_EQ(QueryUnescape("a+b%2Fc%zz%4"), "a b/c%zz%4");
}

TEST(Escapes, QueryPairs) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The callback returns true to go on. The gap in "&&" is reported as an empty pair, the trailing
  // "&" adds none, and a pair splits at its first "=", so "c=x=y" has the value "x=y".
  ForEachQueryPair("a=1&&b&c=x=y&", [&](std::string_view pair) {
    seen.emplace_back(QueryPairName(pair), QueryPairValue(pair));
    return true;
  });
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"", ""}, {"b", ""}, {"c", "x=y"}};
  EXPECT_EQ(seen, want);

  int calls = 0;
  // Returns true for "a" and false for "b", which stops the walk before "c".
  ForEachQueryPair("a&b&c", [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  Request req;
  // Names are decoded before they are compared, so "k%20ey" and "k+ey" are both "k ey", and the
  // first one wins. A name without a value and an absent name both give an empty string.
  req.rawQuery = "x=1&k%20ey=v+1&k+ey=second&flag";
  EXPECT_EQ(req.QueryValue("k ey"), "v 1");
  EXPECT_EQ(req.QueryValue("flag"), "");
  EXPECT_EQ(req.QueryValue("missing"), "");
}

// The same requests over real connections, HTTP/1.1 and HTTP/2 (prior knowledge), each
// served by its protocol's own code: the shared checks give each protocol its answer.
class OverTheWire : public ::testing::Test {
 protected:
  // Port 0 lets the system choose, and the real port is read back from the address. The socket
  // listens before the thread starts, so a client that connects at once waits in the queue instead
  // of being refused.
  void SetUp() override {
    Listener ln;
    ASSERT_FALSE(Listen("127.0.0.1:0", false, &ln));
    listenFd_ = ln.fd;
    port_ = std::stoi(ln.addr.substr(ln.addr.rfind(':') + 1));
    server_ = std::thread([this] { AcceptLoop(); });
  }

  // Shutting the socket down makes the blocked accept fail, which ends AcceptLoop. The descriptor
  // is closed only after the join, so its number cannot be reused while the thread still accepts
  // on it.
  void TearDown() override {
    ::shutdown(listenFd_, SHUT_RDWR);
    // Not joinable when SetUp stopped at a failed Listen, before the thread was started.
    if (server_.joinable()) server_.join();
    ::close(listenFd_);
  }

  // Serves one connection at a time, each with the protocol the test chose.
  void AcceptLoop() {
    Handler handler = [this](Request& req, ResponseWriter& w) {
      handled_.fetch_add(1);
      // The "|" is in each body the handler writes, and the test below uses it to tell such
      // answers from the protocol code's own.
      std::string body = req.path + "|" + req.QueryValue("x");
      w.Write(body.data(), body.size());
    };
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      TcpConn conn(fd, "127.0.0.1:0", "127.0.0.1:1");
      // Read after accept. Fetch stores the choice before it connects, so the connection gets the
      // protocol its client speaks.
      if (http2_.load()) {
        ServeHTTP2(conn, handler, ConnOptions{});
      } else {
        ServeHTTP1(conn, handler, ConnOptions{});
      }
    }
  }

  struct Answer {
    long status = 0;
    std::string body;
  };

  Answer Fetch(bool http2, const char* method, const char* target, const char* header) {
    http2_.store(http2);
    CURL* curl = curl_easy_init();
    Answer a;
    // The URL only leads to the server; CURLOPT_REQUEST_TARGET replaces its path, so that targets
    // like "*" and "/a%zz" go out exactly as written.
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target);
    // Ends the connection with the transfer. AcceptLoop takes the next one only once the current
    // serve call has returned.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_slist* extra = header[0] != '\0' ? curl_slist_append(nullptr, header) : nullptr;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra);
    if (std::string_view(method) == "PUT") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "abcd");
    // The "+" turns the lambda into a plain function pointer, which a variadic call needs. libcurl
    // passes 1 as the size, so `n` is the byte count; returning another number would abort the
    // transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(curl);
    // Not an assertion, so the list and handle below are still freed after a failed transfer.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(extra);
    curl_easy_cleanup(curl);
    return a;
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread server_;
  std::atomic<bool> http2_{false};
  std::atomic<int> handled_{0};
};

TEST_F(OverTheWire, BothProtocolsAnswerAsTheSharedRulesSay) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* header;
    long http1Status;
    const char* http1Body;
    long http2Status;
    const char* http2Body;
  };
  const Case cases[] = {
      {"decoded path and query", "GET", "/a%20b?x=1+2", "", 200, "/a b|1 2", 200, "/a b|1 2"},
      {"malformed escape", "GET", "/a%zz", "", 400, "400 Bad Request", 400, ""},
      {"options asterisk", "OPTIONS", "*", "", 200, "", 200, ""},
      {"unknown expectation", "PUT", "/e", "Expect: something", 417, "", 200, "/e|"},
  };
  for (const auto& c : cases) {
    for (bool http2 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (http2 ? " over HTTP/2" : " over HTTP/1.1"));
      // The counter runs on through the whole test, so each fetch is judged by the difference: 1
      // if the handler answered, 0 if the request was answered before reaching it.
      int before = handled_.load();
      Answer a = Fetch(http2, c.method, c.target, c.header);
      long wantStatus = http2 ? c.http2Status : c.http1Status;
      std::string wantBody = http2 ? c.http2Body : c.http1Body;
      EXPECT_EQ(a.status, wantStatus);
      EXPECT_EQ(a.body, wantBody);
      // Only the answers that carry the handler's path came from the handler.
      EXPECT_EQ(handled_.load() - before, wantBody.find('|') != std::string::npos ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace vexlin::http
