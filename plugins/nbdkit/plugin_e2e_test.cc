// The plugin in a real nbdkit, in front of the real agent (and of a scripted one for
// what this agent does not answer yet), driven by qemu's tools and libnbd's: images go
// up and come back byte for byte, only their data travels, and the agent's refusals
// reach NBD clients as error numbers and nbdkit's log as one line.
#include <gtest/gtest.h>
#include <libnbd.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testing/bytes.h"
#include "testing/http_server.h"
#include "testing/qemu_img.h"
#include "tests/harness.h"

#ifndef VEXLIN_NBDKIT_PLUGIN
#error "VEXLIN_NBDKIT_PLUGIN must be defined by the build"
#endif
#ifndef VEXLIN_PLUGIN_PRELOAD
#error "VEXLIN_PLUGIN_PRELOAD must be defined by the build"
#endif

namespace vexlin::testing {
namespace {

constexpr int64_t kMiB = 1048576;
// Whole 4 KiB blocks, not a multiple of the 8 MiB read range.
constexpr int64_t kImageSize = 21 * kMiB + 3 * 4096;

// Data at the start, a run across the first 8 MiB boundary at an odd offset, and the
// image's last bytes; holes between.
std::vector<DataRun> SparseRuns() {
  return {{0, SeededBytes(65536, 1)},
          {5 * kMiB + 512, SeededBytes(8 * kMiB + 1000, 2)},
          {kImageSize - 1536, SeededBytes(1536, 3)}};
}

// nbdkit with the plugin and `params`; null, and why in *why, when it does not serve.
// A sanitized plugin gets its runtime preloaded into nbdkit, which is not built with
// it; nothing else started by the test does.
std::unique_ptr<Nbdkit> StartNbdkit(const std::vector<std::string>& params, std::string* why,
                                    const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = options;
  args.push_back(VEXLIN_NBDKIT_PLUGIN);
  args.insert(args.end(), params.begin(), params.end());
  // Set only around the start of nbdkit, which inherits it; no thread of the test reads
  // the environment meanwhile.
  const std::string preload = VEXLIN_PLUGIN_PRELOAD;
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (!preload.empty()) ::setenv("LD_PRELOAD", preload.c_str(), 1);
  std::unique_ptr<Nbdkit> server = Nbdkit::Start(args, why);
  if (!preload.empty()) ::unsetenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe)
  return server;
}

// nbdkit with the plugin for `url`, `options` (-r, ...) before the plugin and `params`
// after it.
std::unique_ptr<Nbdkit> StartPlugin(const std::string& url,
                                    const std::vector<std::string>& params = {},
                                    const std::vector<std::string>& options = {}) {
  std::vector<std::string> all = {"url=" + url};
  all.insert(all.end(), params.begin(), params.end());
  std::string why;
  std::unique_ptr<Nbdkit> server = StartNbdkit(all, &why, options);
  EXPECT_TRUE(server) << why;
  return server;
}

struct ToolRun {
  int status;
  std::string output;
};

ToolRun Tool(const std::vector<std::string>& argv) {
  ToolRun r;
  r.status = Run(argv, &r.output);
  return r;
}

TEST(NbdkitPlugin, ImagesGoUpAndComeBackThroughNbdTools) {
  // qemu-img from a qcow2 into the upload transfer and from the download transfer into
  // a qcow2; nbdcopy from and into raw files (it opens four connections, as the plugin
  // offers multi-conn).
  struct Case {
    std::string format;
    std::vector<std::string> (*up)(const std::string& file, const std::string& uri);
    std::vector<std::string> (*down)(const std::string& uri, const std::string& file);
  };
  const Case cases[] = {
      {"qcow2",
       [](const std::string& file, const std::string& uri) {
         return std::vector<std::string>{"qemu-img", "convert", "-n", "-f", "qcow2",
                                         "-O",       "raw",     file, uri};
       },
       [](const std::string& uri, const std::string& file) {
         return std::vector<std::string>{"qemu-img", "convert", "-f", "raw",
                                         "-O",       "qcow2",   uri,  file};
       }},
      {"raw",
       [](const std::string& file, const std::string& uri) {
         return std::vector<std::string>{"nbdcopy", "--flush", file, uri};
       },
       [](const std::string& uri, const std::string& file) {
         return std::vector<std::string>{"nbdcopy", uri, file};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const std::string source = dir.Path() + "/source." + c.format;
    const std::string back = dir.Path() + "/back." + c.format;
    MakeImage(source, c.format, kImageSize, SparseRuns());
    Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
    Agent agent({});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
    ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
    auto up = StartPlugin(ImageUrl(agent, "up"));
    auto down = StartPlugin(ImageUrl(agent, "down"));
    ASSERT_TRUE(up && down);

    ToolRun u = Tool(c.up(source, up->Uri()));
    ASSERT_EQ(u.status, 0) << u.output << up->Output();
    // Only the data travelled as PUTs; the holes went as PATCH zero.
    int64_t runBytes = 0;
    for (const DataRun& r : SparseRuns()) runBytes += static_cast<int64_t>(r.bytes.size());
    const int64_t written = TransferFigure(agent, "up", "bytes_written");
    EXPECT_GE(written, runBytes);
    EXPECT_LE(written, DataBytes(source));

    // The download creates `back` itself (qemu-img) or writes into it (nbdcopy).
    if (c.format == "raw") MakeImage(back, "raw", kImageSize, {});
    ToolRun d = Tool(c.down(down->Uri(), back));
    ASSERT_EQ(d.status, 0) << d.output << down->Output();
    std::string why;
    EXPECT_TRUE(SameContent(source, back, &why)) << why;
  }
}

TEST(NbdkitPlugin, TheMapIsTheImagesAllocationNotWhatWasRegistered) {
  // Registered as data, zero, data; the image holds 1 MiB of data at 3 MiB only.
  Nbdkit nbd({"memory", "size=" + std::to_string(4 * kMiB)});
  Agent agent({});
  const std::string extents =
      R"(,"extents":[{"start":0,"length":1048576,"zero":false},)"
      R"({"start":1048576,"length":2097152,"zero":true},{"start":3145728,"length":1048576}])";
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", 4 * kMiB, nbd.Uri(), extents)), 200);
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", 4 * kMiB, nbd.Uri(), extents)), 200);
  auto down = StartPlugin(ImageUrl(agent, "down"));
  auto up = StartPlugin(ImageUrl(agent, "up"));
  ASSERT_TRUE(down && up);
  ToolRun w = Tool({"qemu-io", "-f", "raw", "-c", "write -P 7 3M 1M", up->Uri()});
  ASSERT_EQ(w.status, 0) << w.output << up->Output();
  // Both directions answer what the NBD server reports, the upload's fresh after its write.
  for (Nbdkit* p : {down.get(), up.get()}) {
    ToolRun m = Tool({"nbdinfo", "--map", p->Uri()});
    ASSERT_EQ(m.status, 0) << m.output << p->Output();
    EXPECT_NE(m.output.find("         0     3145728    3  hole,zero"), std::string::npos)
        << m.output;
    EXPECT_NE(m.output.find("   3145728     1048576    0  data"), std::string::npos) << m.output;
  }
}

TEST(NbdkitPlugin, ADownloadExportHasTheTransfersSizeAndAFlushThatSendsNothing) {
  // Registered with one extent of 1 MiB in 64 MiB: the export is the transfer's 64 MiB
  // (qemu-img would otherwise copy 1 MiB and exit 0), and a URL that ends in "/" is the
  // same image.
  const int64_t size = 64 * kMiB;
  TempDir dir;
  Nbdkit nbd({"pattern", "size=" + std::to_string(size)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "down",
                     TransferJSON("download", size, nbd.Uri(),
                                  ",\"extents\":[{\"zero\":false,\"start\":0,\"length\":" +
                                      std::to_string(kMiB) + "}]")),
            200);
  for (const std::string& url : {ImageUrl(agent, "down"), ImageUrl(agent, "down") + "/"}) {
    SCOPED_TRACE(url);
    auto down = StartPlugin(url);
    ASSERT_TRUE(down);
    const std::string back = dir.Path() + "/back.raw";
    ::unlink(back.c_str());
    ToolRun d = Tool({"qemu-img", "convert", "-f", "raw", "-O", "raw", down->Uri(), back});
    ASSERT_EQ(d.status, 0) << d.output << down->Output();
    EXPECT_EQ(ReadFile(back), PatternBytes(0, size));
    // A flush of the read-only export (qemu skips it, libnbd sends it) succeeds with
    // nothing sent: a download transfer would refuse a PATCH flush with 403.
    nbd_handle* h = nbd_create();
    ASSERT_EQ(nbd_connect_uri(h, down->Uri().c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_get_size(h), size);
    EXPECT_EQ(nbd_is_read_only(h), 1);
    EXPECT_EQ(nbd_flush(h, 0), 0) << nbd_get_error();
    nbd_close(h);
    EXPECT_EQ(down->Output().find("flush"), std::string::npos) << down->Output();
  }
}

TEST(NbdkitPlugin, RefusalsReachTheClient) {
  TempDir dir;
  Nbdkit nbd({"--filter=error", "memory", "size=" + std::to_string(4 * kMiB), "error-pwrite=ENOSPC",
              "error-pwrite-rate=1", "error-file=" + dir.Path() + "/full"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", 4 * kMiB, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", 4 * kMiB, nbd.Uri())), 200);
  auto up = StartPlugin(ImageUrl(agent, "up"));
  auto down = StartPlugin(ImageUrl(agent, "down"));
  auto nope = StartPlugin(ImageUrl(agent, "nope"));
  ASSERT_TRUE(up && down && nope);
  struct Case {
    std::vector<std::string> argv;
    bool fails;
    std::string clientSays;  // in the tool's output
    Nbdkit* server;
    std::string logSays;  // in nbdkit's log, "" for nothing
  };
  const std::string downUrl = ImageUrl(agent, "down");
  const std::string upUrl = ImageUrl(agent, "up");
  const Case cases[] = {
      // A download transfer is a read-only export, which qemu-io cannot open to write.
      {{"nbdinfo", down->Uri()}, false, "is_read_only: true", down.get(), ""},
      {{"qemu-io", "-f", "raw", "-c", "write -P 7 0 4096", down->Uri()},
       true,
       "Permission denied",
       down.get(),
       ""},
      // An upload transfer's reads are refused by the agent: EPERM, with its text logged.
      {{"qemu-io", "-f", "raw", "-c", "read 0 4096", up->Uri()},
       true,
       "Operation not permitted",
       up.get(),
       "GET " + upUrl + " bytes 0-4095: 403 transfer descriptor is not for download"},
      {{"nbdinfo", nope->Uri()},
       true,
       "",
       nope.get(),
       "GET " + ImageUrl(agent, "nope") + "/extents: 404 transfer descriptor not found"},
  };
  for (const Case& c : cases) {
    ToolRun r = Tool(c.argv);
    // qemu-io reports a failed command and still exits 0.
    const bool failed = r.status != 0 || r.output.find("failed") != std::string::npos;
    EXPECT_EQ(failed, c.fails) << r.output;
    EXPECT_NE(r.output.find(c.clientSays), std::string::npos) << r.output;
    if (!c.logSays.empty()) {
      EXPECT_NE(c.server->Output().find(c.logSays), std::string::npos) << c.server->Output();
    }
  }
  // A full disk behind the agent: its 502 names the NBD server's ENOSPC, which the
  // client gets as such.
  MakeImage(dir.Path() + "/full", "raw", 0, {});
  ToolRun w = Tool({"qemu-io", "-f", "raw", "-c", "write -P 7 4096 4096", up->Uri()});
  EXPECT_NE(w.output.find("No space left on device"), std::string::npos) << w.output;
  EXPECT_NE(up->Output().find("PUT " + upUrl + " bytes 4096-8191: 502 "), std::string::npos)
      << up->Output();
}

TEST(NbdkitPlugin, ReadsFitASmallerReadLimit) {
  // The agent answers 416 "range too large" to 8 MiB ranges; the plugin asks again in
  // halves, and the bytes come back whole.
  TempDir dir;
  Nbdkit nbd({"pattern", "size=" + std::to_string(kImageSize)});
  Agent agent({"-max-read-bytes=1000000"});
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  auto down = StartPlugin(ImageUrl(agent, "down"), {"connections=2"});
  ASSERT_TRUE(down);
  const std::string back = dir.Path() + "/back.raw";
  MakeImage(back, "raw", kImageSize, {});
  ToolRun d = Tool({"nbdcopy", "--request-size=8388608", down->Uri(), back});
  ASSERT_EQ(d.status, 0) << d.output << down->Output();
  EXPECT_EQ(ReadFile(back), PatternBytes(0, kImageSize));
}

TEST(NbdkitPlugin, ParametersAreCheckedAtStart) {
  struct Case {
    std::vector<std::string> params;
    std::string says;
  };
  const Case cases[] = {
      {{}, "url= is required"},
      {{"url=ftp://host/x"}, "url=ftp://host/x: want an http:// or https:// URL"},
      {{"url=http://h/x", "connections=0"}, "connections=0: want 1 to 64"},
      {{"url=http://h/x", "connections=65"}, "connections=65: want 1 to 64"},
      {{"url=http://h/x", "timeout=0"}, "timeout=0: want a number of seconds, 1 or more"},
      {{"url=http://h/x", "insecure=maybe"}, "maybe"},
      {{"url=http://h/x", "speed=1"}, "unknown parameter speed"},
      {{"url=http://h/x", "pin-sha256=AB:CD"}, "pin-sha256=AB:CD: want 32 hex pairs"},
      {{"url=http://h/x", "pin-sha256=" + std::string(64, 'a'), "insecure=true"},
       "pin-sha256= and insecure= do not go together"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(StartNbdkit(c.params, &why)) << c.says;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

TEST(NbdkitPlugin, TrustsTheAgentAsTold) {
  TempDir dir;
  const std::string cert = dir.Path() + "/c.pem", key = dir.Path() + "/k.pem";
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
      " -out " + cert + " -subj /CN=agent -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  Nbdkit nbd({"memory", "size=1M"});
  Agent files({"-plain-http=false", "-tls-cert=" + cert, "-tls-key=" + key});
  Agent runtime({"-plain-http=false"});
  for (Agent* agent : {&files, &runtime}) {
    ASSERT_EQ(Register(*agent, "down", TransferJSON("download", kMiB, nbd.Uri())), 200);
  }
  struct Case {
    Agent* agent;
    std::vector<std::string> params;
    bool opens;
    std::string logSays;  // in nbdkit's log, "" for nothing
  };
  const std::string runtimePin = LoggedFingerprint(runtime);
  ASSERT_FALSE(runtimePin.empty());
  const Case cases[] = {
      {&files, {"ca-file=" + cert}, true, ""},
      {&runtime, {"pin-sha256=" + runtimePin}, true, ""},
      {&files, {"pin-sha256=" + runtimePin}, false, ", not the pinned " + runtimePin},
      {&runtime, {"insecure=true"}, true, "insecure=true: the agent's certificate is not checked"},
      // The system's store knows neither certificate; the file is not the runtime one.
      {&files, {}, false, "/extents: SSL certificate problem"},
      {&files, {}, false, "trust the agent's certificate with ca-file=FILE or pin-sha256=FP"},
      {&runtime, {"ca-file=" + cert}, false, "/extents: SSL certificate problem"},
  };
  for (const Case& c : cases) {
    auto server = StartPlugin(ImageUrl(*c.agent, "down"), c.params);
    ASSERT_TRUE(server);
    ToolRun r = Tool({"nbdinfo", "--size", server->Uri()});
    EXPECT_EQ(r.status == 0, c.opens) << r.output << server->Output();
    if (c.opens) {
      EXPECT_EQ(r.output, std::to_string(kMiB) + "\n");
    }
    if (!c.logSays.empty()) {
      EXPECT_NE(server->Output().find(c.logSays), std::string::npos) << server->Output();
    }
  }
}

// A stand-in for an agent that answers "?context=allocation" (or refuses it), for
// what the plugin makes of allocation answers; every other request as the real agent
// would for an upload transfer of 1 MiB registered without extents.
class AllocationAgent {
 public:
  explicit AllocationAgent(int allocationStatus)
      : allocationStatus_(allocationStatus),
        server_([this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); }) {}
  std::string Url() const { return server_.Url("/ovirt-engine/api/images/t1"); }
  int AllocationAsked() const { return allocationAsked_.load(); }

 private:
  void Serve(http::Request& r, http::ResponseWriter& w) {
    if (r.body) {
      char buf[65536];
      for (http::BodyRead got; !(got = r.body->Read(buf, sizeof buf)).eof && !got.err;) {
      }
    }
    std::string body;
    int status = 200;
    if (r.target.ends_with("/extents?context=allocation")) {
      ++allocationAsked_;
      status = allocationStatus_;
      body = status == 200 ? R"([{"length":65536,"start":0,"zero":false},)"
                             R"({"length":983040,"start":65536,"zero":true}])"
                           : "no such context";
    } else if (r.target.ends_with("/extents")) {
      body = R"([{"dirty":true,"length":1048576,"start":0,"zero":false}])";
    }
    if (!body.empty()) w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body.data(), body.size());
  }

  const int allocationStatus_;
  std::atomic<int> allocationAsked_{0};
  TestServer server_;
};

TEST(NbdkitPlugin, AllocationAnswersAreAskedAgainAfterAWrite) {
  struct Case {
    int allocationStatus;
    bool holes;  // the map shows the allocation's zero run
  };
  for (const Case& c : {Case{200, true}, Case{400, false}}) {
    SCOPED_TRACE(c.allocationStatus);
    AllocationAgent agent(c.allocationStatus);
    auto server = StartPlugin(agent.Url());
    ASSERT_TRUE(server);
    ToolRun m = Tool({"nbdinfo", "--map", server->Uri()});
    ASSERT_EQ(m.status, 0) << m.output << server->Output();
    EXPECT_EQ(m.output.find("65536      983040    3  hole,zero") != std::string::npos, c.holes)
        << m.output;
    EXPECT_EQ(agent.AllocationAsked(), 1);
    // One connection: the map is kept between two looks, and asked for again after a
    // write.
    ToolRun q = Tool({"qemu-io", "-f", "raw", "-c", "map", "-c", "map", "-c", "write 0 512", "-c",
                      "map", server->Uri()});
    ASSERT_EQ(q.status, 0) << q.output << server->Output();
    EXPECT_EQ(agent.AllocationAsked(), 3) << q.output;
  }
}

}  // namespace
}  // namespace vexlin::testing
