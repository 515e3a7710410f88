/*
 * Drives the router in memory: requests are built by hand and the answers are recorded instead of
 * sent. The fixture binds a small route table whose handlers either note their name and parameters
 * or fail in a chosen way. Its Serve function runs one request through the router and packs the
 * recorded answer, the noted name and the fault log into a Result, which the tests compare with
 * tables or literal values. Handlers and log callback write into fixture members shared between
 * requests, so Serve clears the name and the log before it dispatches.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/http/respond.h"

namespace vexlin::http {
namespace {

// Records what a handler sent.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the head can't be taken back; 0 stands
    // for no head sent, and HeadSent relies on that.
    if (status == 0) status = s;
  }
  base::Error Write(const char* data, size_t n) override {
    // A body without an explicit status implies 200. This is set before the failure check, so a
    // failed write still leaves the head counted as sent.
    if (status == 0) status = 200;
    if (failWrites)
      return base::Error::New("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
    body.append(data, n);
    return {};
  }
  bool HeadSent() const override { return status != 0; }
  int Status() const override { return status; }

  Headers headers;
  int status = 0;
  std::string body;
  bool failWrites = false;
};

struct Result {
  int status;
  std::string body;
  Headers headers;
  std::string route;
  std::string log;
  // Comes from WasCut, which the recorder inherits from ResponseWriter rather than overriding.
  bool cut = false;
};

class RouterTest : public ::testing::Test {
 protected:
  // The callback only captures this: log_ is declared after router_ and isn't constructed yet at
  // this point, so nothing may be logged until the constructor body runs.
  RouterTest() : router_([this](std::string_view e) { log_ += e; }) {
    auto named = [this](std::string name) {
      // The name is captured by value because the handler outlives this call.
      return [this, name](Context& c) {
        hit_ = name;
        params_ = c.params;
        Status(c, 200);
      };
    };
    router_.Handle("OPTIONS", "/images/:imageID", named("options"));
    router_.Handle("GET", "/images/:imageID", named("download"));
    router_.Handle("PUT", "/images/:imageID", named("upload"));
    router_.Handle("GET", "/images/:imageID/extents", named("extents"));
    // HEAD is bound by name because a GET route doesn't answer it: HEAD on /images/abc is expected
    // to give 405 below.
    for (const char* m : {"GET", "POST", "HEAD"})
      router_.Handle(m, "/agent/health", named("health"));
    router_.Handle("POST", "/agent/stop", named("stop"));
    router_.Handle("POST", "/agent/transfers/:transferID/descriptor", named("descriptor"));
    router_.Handle("GET", "/boom", [](Context&) { throw std::runtime_error("boom happened"); });
    router_.Handle("GET", "/boom-after-status", [](Context& c) {
      // Set so that the test can see whether this header survives into the answer that replaces
      // the failed one.
      c.writer.Header().Set("Content-Length", "10");
      Status(c, 201);
      throw std::runtime_error("late boom");
    });
    router_.Handle("GET", "/boom-after-body", [](Context& c) {
      Text(c, 200, "partial");
      throw std::runtime_error("after body");
    });
    router_.Handle("GET", "/gone", [](Context& c) { Text(c, 200, "never arrives"); });
  }

  Result Serve(const std::string& method, const std::string& path, const std::string& query = "",
               bool failWrites = false) {
    // An empty route in the Result therefore means that no named handler ran. params_ isn't
    // cleared and keeps the values of the last named handler.
    hit_.clear();
    log_.clear();
    Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    // The question mark is added only for a non-empty query: /gone with x=1 gives /gone?x=1, and
    // without a query the target is the bare path.
    r.target = path + (query.empty() ? "" : "?" + query);
    r.proto = "HTTP/1.1";
    // Both credential headers go with every request, so any log entry that prints headers can be
    // checked for leaks.
    r.header.Add("X-Vexlin-Admin-Token", "secret-value");
    r.header.Add("Authorization", "Bearer secret-value");
    RecordingWriter w;
    w.failWrites = failWrites;
    router_.ServeHTTP(r, w);
    // Positional initialisation: the order must follow the fields of Result.
    return {w.status, w.body, w.headers, hit_, log_, w.WasCut()};
  }

  Router router_;
  std::string hit_;
  Params params_;
  std::string log_;
};

TEST_F(RouterTest, RoutesAndParameters) {
  struct Case {
    std::string method, path, route;
  };
  const Case cases[] = {
      {"GET", "/images/abc", "download"},
      {"OPTIONS", "/images/abc", "options"},
      {"PUT", "/images/abc", "upload"},
      {"GET", "/images/abc/extents", "extents"},
      {"GET", "/images//extents", "extents"},  // empty id in the middle
      {"HEAD", "/agent/health", "health"},
      {"POST", "/agent/transfers//descriptor", "descriptor"},
  };
  for (const auto& c : cases) {
    Result r = Serve(c.method, c.path);
    EXPECT_EQ(r.route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
  }
  Serve("GET", "/images/a b/extents");
  // The path is handed over already decoded, so the space must reach the parameter unchanged.
  EXPECT_EQ(params_, (Params{{"imageID", "a b"}}));
}

TEST_F(RouterTest, NotFoundMethodNotAllowedAndRedirects) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body, location;
  };
  // An empty last segment doesn't fill a parameter, so /images/ is 404, although an empty id in
  // the middle matches above. With a trailing slash, GET is redirected with 301 and HEAD or POST
  // with 307, but only if the method has a route for the path without it: PROPFIND on
  // /agent/health/ is 404, not 405. The query is carried over, and the space in /images/a b/
  // becomes %20 in the location.
  const Case cases[] = {
      {"GET", "/images/", "", 404, "404 page not found", ""},
      {"GET", "/Agent/Health", "", 404, "404 page not found", ""},
      {"GET", "/images/a/b", "", 404, "404 page not found", ""},  // a decoded %2F splits
      {"GET", "/agent/stop", "", 405, "405 method not allowed", ""},
      {"HEAD", "/images/abc", "", 405, "405 method not allowed", ""},
      {"DELETE", "/images/abc", "", 405, "405 method not allowed", ""},
      {"POST", "/images/abc", "", 405, "405 method not allowed", ""},
      {"PROPFIND", "/agent/health", "", 405, "405 method not allowed", ""},
      {"PROPFIND", "/agent/health/", "", 404, "404 page not found", ""},
      {"GET", "/agent/health/", "", 301, "", "/agent/health"},
      {"GET", "/agent/health/", "a=1&b=2", 301, "", "/agent/health?a=1&b=2"},
      {"HEAD", "/agent/health/", "", 307, "", "/agent/health"},
      {"POST", "/agent/stop/", "x=y", 307, "", "/agent/stop?x=y"},
      {"GET", "/images/a b/", "", 301, "", "/images/a%20b"},
      {"CONNECT", "/agent/health/", "", 404, "404 page not found", ""},
      {"GET", "/", "", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    Result r = Serve(c.method, c.path, c.query);
    // Names the failing table row in the output of the checks that follow.
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.route, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Location"), c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
    }
    EXPECT_FALSE(r.headers.Has("Allow"));
  }
}

TEST_F(RouterTest, FaultGuard) {
  Result r = Serve("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.log.find("[Recovery]"), std::string::npos);
  EXPECT_NE(r.log.find("boom happened"), std::string::npos);

  r = Serve("GET", "/boom-after-status");  // status recorded but not sent: still a 500
  EXPECT_EQ(r.status, 500);
  // The replacement 500 has no body, so a leftover length of 10 would leave a client waiting for
  // bytes that never come.
  EXPECT_FALSE(r.headers.Has("Content-Length"));

  // The answer has started: nothing more is sent, and it is cut, so the client never
  // takes the fragment for a whole answer.
  r = Serve("GET", "/boom-after-body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  EXPECT_TRUE(r.cut);
  EXPECT_NE(r.log.find("after body"), std::string::npos);

  // A client that went away: logged with the request, credentials hidden, no answer.
  r = Serve("GET", "/gone", "x=1&admin_token=secret-value", /*failWrites=*/true);
  EXPECT_EQ(r.log.find("[Recovery]"), std::string::npos);
  EXPECT_NE(r.log.find("broken pipe"), std::string::npos);
  EXPECT_NE(r.log.find("GET /gone?x=1&admin_token=* HTTP/1.1"), std::string::npos);
  EXPECT_NE(r.log.find("X-Vexlin-Admin-Token: *"), std::string::npos);
  EXPECT_NE(r.log.find("Authorization: *"), std::string::npos);
  // Headers and query carry the same secret text, so this one search covers both.
  EXPECT_EQ(r.log.find("secret-value"), std::string::npos);

  // The admin check decodes query keys, so every spelling of the key is hidden.
  for (const char* key : {"%61dmin_token", "admin%5Ftoken", "admin_token"}) {
    // %61 is "a" and %5F is "_", so all three spellings decode to the same key and must be logged
    // in its plain form, with y=2 left readable.
    r = Serve("GET", "/gone", std::string(key) + "=secret-value&y=2", /*failWrites=*/true);
    EXPECT_NE(r.log.find("GET /gone?admin_token=*&y=2 HTTP/1.1"), std::string::npos)
        << key << ": " << r.log;
    EXPECT_EQ(r.log.find("secret-value"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace vexlin::http
