// What operators watch: the metrics page after a known sequence of requests, checked by
// Prometheus's own linter, and each transfer's progress.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

RequestOptions Admin() { return {.headers = {AdminHeader()}}; }

// The page's samples by their series, "name{label=\"value\",...}" as written.
std::map<std::string, double> Samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, since a label value may itself hold spaces. What follows
    // must be the number alone: std::stod throws when there is none.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// promtool's verdict on the page: its output, empty when it has nothing to say.
std::string Lint(const std::string& page, const TempDir& dir) {
  const std::string path = dir.Path() + "/page.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << page;
  std::string out;
  // popen's pipe runs one way, so the page goes in by redirection. The path stands unquoted in the
  // command and must hold no spaces or shell characters. The echoed status shows a failure even
  // when promtool prints nothing; a missing promtool gives status=127.
  FILE* p =
      ::popen(("promtool check metrics < " + path + " 2>&1; echo \"status=$?\"").c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out == "status=0\n" ? "" : out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The requests form a fixed script from which the table of expected figures is derived: adding,
// dropping or repeating one changes several counters at once.
TEST(Metrics, CountWhatTheAgentDid) {
  Nbdkit nbd({"memory", "size=4M"});
  // Two connections per dial where the server offers multi-conn (the memory plugin does).
  Agent agent({"-nbd-connections=2"});
  const std::string images = agent.Base() + "/ovirt-engine/api/images/";
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 4 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 4 << 20, nbd.Uri())), 200);
  // Registration answers 200 though no such socket exists: dialling waits for the first request
  // that needs the server.
  ASSERT_EQ(
      Register(agent, "gone", TransferJSON("upload", 4 << 20, "nbd+unix:///?socket=/nonexistent")),
      200);
  EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/x/descriptor", "{").status, 400);

  EXPECT_EQ(Request("PUT", images + "u", std::string(65536, 'v')).status, 200);
  EXPECT_EQ(Request("PATCH", images + "u", "{\"op\":\"flush\"}").status, 200);
  EXPECT_EQ(Request("GET", images + "d", "", {.headers = {"Range: bytes=0-4095"}}).status, 206);
  EXPECT_EQ(Request("GET", images + "d").status, 200);
  // A 404 still counts as a download in the duration histogram: its 3 are the GETs answered 206,
  // 200 and 404, and its 2 uploads are the PUTs answered 200 and 502. The PATCH is in neither.
  EXPECT_EQ(Request("GET", images + "nobody").status, 404);
  // No NBD server: both attempts fail to dial.
  EXPECT_EQ(Request("PUT", images + "gone", "x").status, 502);
  EXPECT_EQ(Request("GET", agent.Base() + "/internal/agent/health", "", Admin()).status, 200);

  // Refused for want of the token, and counted under status 401. Successful scrapes are left out
  // of the table, because the wait below may make several.
  EXPECT_EQ(Request("GET", agent.Base() + "/internal/agent/metrics").status, 401);
  // A scrape configuration can only add query parameters. The connections of the
  // requests above count until their threads have seen the client go, which a busy
  // machine may delay: scrape until only the scrape's own is left.
  const std::string http1 = R"(vexlin_http_connections{protocol="http/1.1"})";
  Response r;
  std::map<std::string, double> s;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Each round replaces both r and s, so the checks after the wait see the page that ended
        // it. An answer other than 200 ends the wait at once and leaves the ASSERT below to report
        // it.
        r = Request("GET", agent.Base() +
                               "/internal/agent/metrics?admin_token=" + std::string(kAdminToken));
        s = Samples(r.body);
        return r.status != 200 || s[http1] == 1;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  TempDir dir;
  EXPECT_EQ(Lint(r.body, dir), "");

  // Bytes read are the 4096 of the range and the 4194304 of the whole image, 4198400 together. Two
  // sessions of two connections make 4 connections and 4 dials; the upload to the missing socket
  // adds one failed dial for each of its two attempts, hence 6 dials and 1 retry.
  const std::map<std::string, double> want = {
      {R"(vexlin_http_requests_total{group="descriptor",method="POST",status="200"})", 3},
      {R"(vexlin_http_requests_total{group="descriptor",method="POST",status="400"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="PUT",status="200"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="PUT",status="502"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="PATCH",status="200"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="GET",status="206"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="GET",status="200"})", 1},
      {R"(vexlin_http_requests_total{group="image",method="GET",status="404"})", 1},
      {R"(vexlin_http_requests_total{group="health",method="GET",status="200"})", 1},
      {R"(vexlin_http_requests_total{group="metrics",method="GET",status="401"})", 1},
      {R"(vexlin_http_requests_in_flight)", 1},  // the scrape itself
      {R"(vexlin_http_transfer_duration_seconds_count{operation="download"})", 3},
      {R"(vexlin_http_transfer_duration_seconds_count{operation="upload"})", 2},
      {R"(vexlin_upload_retries_total)", 1},
      {R"(vexlin_nbd_read_bytes_total)", 4096 + (4 << 20)},
      {R"(vexlin_nbd_written_bytes_total)", 65536},
      {R"(vexlin_nbd_operations_total{operation="read"})", 3},  // one piece, then two
      {R"(vexlin_nbd_operations_total{operation="write"})", 1},
      {R"(vexlin_nbd_operations_total{operation="flush"})", 1},
      {R"(vexlin_nbd_operations_total{operation="zero"})", 0},
      {R"(vexlin_nbd_operation_failures_total{operation="read"})", 0},
      {R"(vexlin_nbd_dials_total)", 6},  // two for each transfer's session, and two failed
      {R"(vexlin_nbd_dial_failures_total)", 2},
      {R"(vexlin_transfers)", 3},
      {R"(vexlin_nbd_sessions)", 2},
      {R"(vexlin_nbd_connections)", 4},
      {R"(vexlin_http_connections{protocol="http/1.1"})", 1},
      {R"(vexlin_http_connections{protocol="h2"})", 0},
      {R"(vexlin_data_budget_bytes_in_use)", 0},
      {R"(vexlin_data_budget_capacity_bytes)", 512 << 20},
      {R"(vexlin_data_budget_refusals_total)", 0},
      {R"(vexlin_downloads_reading)", 0},
      {R"(vexlin_downloads_waiting)", 0},
  };
  for (const auto& [series, value] : want) {
    SCOPED_TRACE(series);
    // This check must come before operator[], which would create a missing series with the value 0
    // and let the rows that expect 0 pass without it.
    ASSERT_TRUE(s.count(series)) << r.body;
    EXPECT_EQ(s[series], value);
  }
  // These depend on the machine and the moment, so they get bounds instead of exact values.
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(s["process_open_fds"], 3);
  EXPECT_GT(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GT(s["process_threads"], 1);
  EXPECT_GT(s["process_cpu_seconds_total"], 0);
  EXPECT_NEAR(s["process_start_time_seconds"], static_cast<double>(Now()), 120);
}

// The method is text the client chooses, and each new label value would make a new series. BREW
// and FROB therefore share the label other, giving 2, while GET keeps its own even on an unknown
// route, giving 1.
TEST(Metrics, MethodsNoRouteKnowsShareOneLabel) {
  Agent agent({});
  for (const char* method : {"BREW", "FROB", "GET"}) {
    EXPECT_EQ(Request(method, agent.Base() + "/no/such/route").status, 404) << method;
  }
  Response r = Request("GET", agent.Base() + "/internal/agent/metrics", "", Admin());
  ASSERT_EQ(r.status, 200);
  std::map<std::string, double> s = Samples(r.body);
  EXPECT_EQ((s[R"(vexlin_http_requests_total{group="other",method="other",status="404"})"]), 2);
  EXPECT_EQ((s[R"(vexlin_http_requests_total{group="other",method="GET",status="404"})"]), 1);
}

TEST(TransferProgress, ReportsWhatTheTransferDid) {
  Nbdkit nbd({"memory", "size=1M"});
  Agent agent({"-nbd-connections=2"});  // the memory plugin offers multi-conn
  const std::string images = agent.Base() + "/ovirt-engine/api/images/";
  const std::string progress = agent.Base() + "/internal/agent/transfers/";
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 1 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 1 << 20, nbd.Uri())), 200);
  const int64_t registered = Now();

  // Figures as a regular expression over the whole answer: only the time varies.
  auto expect = [&](const std::string& id, const std::string& direction, int64_t read,
                    int64_t written, int served, int failed, bool open) {
    SCOPED_TRACE(id);
    Response r = Request("GET", progress + id, "", Admin());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    std::smatch m;
    // regex_match must cover the whole body, so an added, missing or reordered member fails. The
    // id and direction are pasted in unescaped and must hold no regex characters.
    const std::string want =
        "\\{\"bytes_read\":" + std::to_string(read) +
        ",\"bytes_written\":" + std::to_string(written) + ",\"direction\":\"" + direction +
        "\",\"last_activity_at\":([0-9]+),\"nbd_connections\":" + (open ? "2" : "0") +
        ",\"requests_failed\":" + std::to_string(failed) +
        ",\"requests_served\":" + std::to_string(served) +
        ",\"session_open\":" + (open ? "true" : "false") + ",\"size\":1048576,\"transfer_id\":\"" +
        id + "\"\\}";
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex(want))) << r.body;
    // Registering counts as activity, and registered is read after it. In whole seconds the two
    // can differ by 1: activity at 99.9 is reported as 99, Now() at 100.1 gives 100, and 99 is
    // still accepted.
    EXPECT_GE(std::stoll(m[1]), registered - 1);
    EXPECT_LE(std::stoll(m[1]), Now());
  };
  // Registered but not yet used: no session is open. Asking for progress is not itself counted as
  // a request served.
  expect("d", "download", 0, 0, 0, 0, false);

  EXPECT_EQ(Request("GET", images + "d", "", {.headers = {"Range: bytes=100-4195"}}).status, 206);
  EXPECT_EQ(Request("GET", images + "d", "", {.headers = {"Range: bytes=2000000-"}}).status, 416);
  EXPECT_EQ(Request("GET", images + "d/extents").status, 200);
  // The range gives 4195 - 100 + 1 = 4096 bytes. It and the extents are the 2 served; the 416 is
  // the failure.
  expect("d", "download", 4096, 0, 2, 1, true);

  EXPECT_EQ(Request("PUT", images + "u", std::string(1000, 'x')).status, 200);
  EXPECT_EQ(Request("GET", images + "u").status, 403);
  // The refused GET is charged to the upload transfer it named.
  expect("u", "upload", 0, 1000, 1, 1, true);

  EXPECT_EQ(Request("GET", progress + "d").status, 401);
  Response unknown = Request("GET", progress + "nobody", "", Admin());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "transfer descriptor not found");
  ASSERT_EQ(AdminPost(agent, "/internal/agent/transfers/d/close").status, 200);
  // Closing removes the transfer with its figures, so its id now answers like an unknown one.
  EXPECT_EQ(Request("GET", progress + "d", "", Admin()).status, 404);
}

}  // namespace
}  // namespace vexlin::testing
