// What the agent answers for the image itself, next to its storage: the checksum route
// and the allocation extents, against answers computed here from the bytes and the map
// the NBD server gives to a client of its own (libnbd, nbdinfo).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <thread>

#include "testing/curl.h"
#include "testing/qemu_img.h"
#include "testing/raw_client.h"
#include "tests/harness.h"

namespace vexlin::testing {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

std::string ChecksumJSON(int64_t block, const std::string& hex, int64_t size) {
  return "{\"algorithm\":\"sha256-blocks\",\"block_size\":" + std::to_string(block) +
         ",\"checksum\":\"" + hex + "\",\"size\":" + std::to_string(size) + "}";
}

// A connection of the test's own to the export.
struct Export {
  explicit Export(const std::string& uri) : h(nbd_create()) {
    if (nbd_connect_uri(h, uri.c_str()) == -1) throw std::runtime_error(nbd_get_error());
  }
  ~Export() { nbd_close(h); }
  void Write(int64_t offset, const std::string& bytes) {
    ASSERT_EQ(nbd_pwrite(h, bytes.data(), bytes.size(), static_cast<uint64_t>(offset), 0), 0)
        << nbd_get_error();
  }
  std::string ReadAll() {
    const int64_t size = nbd_get_size(h);
    std::string out(static_cast<size_t>(size), '\0');
    for (int64_t at = 0; at < size; at += 8 * kMiB) {
      const int64_t n = std::min(size - at, 8 * kMiB);
      if (nbd_pread(h, out.data() + at, static_cast<size_t>(n), static_cast<uint64_t>(at), 0) ==
          -1) {
        ADD_FAILURE() << nbd_get_error();
      }
    }
    return out;
  }
  nbd_handle* h;
};

struct MapRun {
  int64_t start, length;
  bool zero;
  bool operator==(const MapRun& o) const {
    return start == o.start && length == o.length && zero == o.zero;
  }
};

std::string RunsJSON(const std::vector<MapRun>& runs) {
  std::string out = "[";
  for (const MapRun& r : runs) {
    if (out.size() > 1) out += ",";
    out += "{\"length\":" + std::to_string(r.length) + ",\"start\":" + std::to_string(r.start) +
           ",\"zero\":" + (r.zero ? "true" : "false") + "}";
  }
  return out + "]";
}

// The export's allocation as nbdinfo maps it, adjacent runs of the same kind merged.
std::vector<MapRun> NbdinfoMap(const std::string& uri) {
  std::string out;
  EXPECT_EQ(Run({"nbdinfo", "--map", uri}, &out), 0) << out;
  std::vector<MapRun> runs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    long long start = 0, length = 0;
    unsigned type = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %u", &start, &length, &type) != 3) continue;
    const bool zero = (type & 2) != 0;
    if (!runs.empty() && runs.back().zero == zero) {
      runs.back().length += length;
    } else {
      runs.push_back({start, length, zero});
    }
  }
  return runs;
}

std::string ImageURL(const Agent& agent, const std::string& id, const std::string& rest) {
  return agent.Base() + "/ovirt-engine/api/images/" + id + rest;
}

// One figure of the metrics page (the first line that starts with `name`).
double Metric(const Agent& agent, const std::string& name) {
  Response r =
      Request("GET", agent.Base() + "/internal/agent/metrics", "", RequestOptions{{AdminHeader()}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::istringstream lines(r.body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in\n" << r.body;
  return -1;
}

// A sparse image with data across 64 KiB and 4 MiB block boundaries and in its ragged
// tail, on an nbdkit memory disk (`filters` before the plugin).
struct SparseDisk {
  static constexpr int64_t kSize = 3 * 4 * kMiB + 12345;
  explicit SparseDisk(const std::vector<std::string>& filters = {})
      : nbd({"memory", "size=" + std::to_string(kSize)}, filters) {
    Export e(nbd.Uri());
    e.Write(64 * kKiB - 100, SeededBytes(300, 1));
    e.Write(4 * kMiB - 10, SeededBytes(20, 2));
    e.Write(5 * kMiB, SeededBytes(3 * kMiB, 3));
    e.Write(kSize - 45, SeededBytes(45, 4));
    bytes = e.ReadAll();
  }
  Nbdkit nbd;
  std::string bytes;
};

TEST(Checksum, MatchesTheBytesForEveryBlockSizeAndDirection) {
  SparseDisk disk;
  SparseDisk noExtents({"--filter=noextents"});
  ASSERT_EQ(disk.bytes, noExtents.bytes);
  Agent agent({});
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", SparseDisk::kSize, disk.nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", SparseDisk::kSize, disk.nbd.Uri())), 200);
  // A server that reports no allocation: every block read, the same answer.
  ASSERT_EQ(Register(agent, "n", TransferJSON("download", SparseDisk::kSize, noExtents.nbd.Uri())),
            200);
  struct Case {
    std::string query;
    int64_t block;
  };
  const Case cases[] = {{"", 4 * kMiB},
                        {"?block_size=65536", 64 * kKiB},
                        {"?block_size=4194304", 4 * kMiB},
                        {"?block_size=67108864", 64 * kMiB}};
  for (const Case& c : cases) {
    const std::string want =
        ChecksumJSON(c.block, DefinedChecksum(disk.bytes, c.block), SparseDisk::kSize);
    for (const char* id : {"d", "u", "n"}) {
      for (bool h2 : {false, true}) {
        SCOPED_TRACE(std::string(id) + c.query + (h2 ? " h2" : ""));
        RequestOptions o;
        o.http2 = h2;
        Response r = Request("GET", ImageURL(agent, id, "/checksum" + c.query), "", o);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, want);
      }
    }
  }
  // The zero blocks of the sparse disk were not read; every one of the other's was.
  const std::string line64 = "checksum transfer=d size=" + std::to_string(SparseDisk::kSize) +
                             " block_size=65536 zero_blocks=";
  EXPECT_TRUE(agent.WaitForLog(line64));
  const std::string log = agent.Log();
  const size_t at = log.find(line64);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoll(log.substr(at + line64.size())), 100);
  EXPECT_NE(log.find("checksum transfer=n size=" + std::to_string(SparseDisk::kSize) +
                     " block_size=65536 zero_blocks=0 seconds="),
            std::string::npos);
  EXPECT_GT(Metric(agent, "vexlin_checksum_skipped_bytes_total"), 0);
  EXPECT_EQ(Metric(agent, "vexlin_checksum_requests_total"), 4 * 3 * 2);
}

TEST(Checksum, EmptyAndNegativeSizesAndRefusals) {
  Nbdkit nbd({"memory", "size=1M"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "zero", TransferJSON("download", 0, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "negative", TransferJSON("upload", -5, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "unreachable",
                     TransferJSON("download", 0, "nbd+unix:///?socket=/nonexistent/sock")),
            200);
  const std::string empty =
      ChecksumJSON(4 * kMiB, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0);
  for (const char* id : {"zero", "negative"}) {
    Response r = Request("GET", ImageURL(agent, id, "/checksum"));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, empty) << id;
  }
  // Like a download of an empty image, it still needs the session.
  Response unreachable = Request("GET", ImageURL(agent, "unreachable", "/checksum"));
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(unreachable.body.find("nbd_connect_uri failed"), std::string::npos) << unreachable.body;

  Response unknown = Request("GET", ImageURL(agent, "never", "/checksum"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "transfer descriptor not found");
  struct Bad {
    std::string query, shown;
  };
  const Bad bad[] = {{"block_size=", ""},
                     {"block_size=0", "0"},
                     {"block_size=32768", "32768"},
                     {"block_size=65535", "65535"},
                     {"block_size=100000", "100000"},
                     {"block_size=134217728", "134217728"},
                     {"block_size=-65536", "-65536"},
                     {"block_size=%2B65536", "+65536"},
                     {"block_size=+65536", " 65536"},
                     {"block_size=%2065536", " 65536"},
                     {"block_size=65536.0", "65536.0"},
                     {"block_size=abc", "abc"},
                     {"block_size=99999999999999999999", "99999999999999999999"}};
  for (const Bad& b : bad) {
    Response r = Request("GET", ImageURL(agent, "zero", "/checksum?" + b.query));
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, "invalid block_size: " + b.shown) << b.query;
  }
}

TEST(Checksum, NbdFailuresAnswer502AndDropTheSession) {
  // Reads fail; then block status fails. One server thread: the agent drops its
  // connection with reads in flight.
  Nbdkit reads({"pattern", "size=16M", "error-pread=EIO", "error-pread-rate=1"},
               {"-t", "1", "--filter=error"});
  Nbdkit status({"memory", "size=16M", "error-extents=EIO", "error-extents-rate=1"},
                {"-t", "1", "--filter=error"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "r", TransferJSON("download", 16 * kMiB, reads.Uri())), 200);
  ASSERT_EQ(Register(agent, "s", TransferJSON("download", 16 * kMiB, status.Uri())), 200);
  for (const auto& [id, call] :
       {std::pair{"r", "failed"}, std::pair{"s", "nbd_block_status failed"}}) {
    for (int round = 0; round < 2; ++round) {  // the second dials afresh
      Response r = Request("GET", ImageURL(agent, id, "/checksum"));
      EXPECT_EQ(r.status, 502) << id;
      EXPECT_NE(r.body.find(call), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("Input/output error"), std::string::npos) << r.body;
    }
    Response e = Request("GET", ImageURL(agent, id, "/extents?context=allocation"));
    if (std::string(id) == "s") {
      EXPECT_EQ(e.status, 502);
      EXPECT_NE(e.body.find(call), std::string::npos) << e.body;
    }
  }
  EXPECT_NE(agent.Log().find("checksum failed transfer=r size=16777216 block_size=4194304"),
            std::string::npos);
  EXPECT_EQ(Metric(agent, "vexlin_data_budget_bytes_in_use"), 0);
}

TEST(Checksum, ClientThatLeavesFreesItsBuffers) {
  // Each read of 4 MiB takes 0.3 s: the checksum of 256 MiB takes far longer than the
  // client stays.
  Nbdkit nbd({"pattern", "size=256M", "rdelay=300ms"}, {"-t", "1", "--filter=delay"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "slow", TransferJSON("download", 256 * kMiB, nbd.Uri())), 200);
  for (bool reset : {false, true}) {
    RawClient client(agent.Port());
    ASSERT_TRUE(
        client.Send("GET /ovirt-engine/api/images/slow/checksum HTTP/1.1\r\n"
                    "Host: x\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return Metric(agent, "vexlin_data_budget_bytes_in_use") > 0; },
                        std::chrono::seconds(10)));
    if (reset) {
      client.Reset();
    } else {
      ::shutdown(client.Fd(), SHUT_RDWR);
    }
    EXPECT_TRUE(WaitFor([&] { return Metric(agent, "vexlin_data_budget_bytes_in_use") == 0; },
                        std::chrono::seconds(5)));
  }
  EXPECT_TRUE(agent.WaitForLog("the client went away"));
  // Over HTTP/2: a client that gives up (curl's time limit) ends its stream.
  Agent tls({"-plain-http=false"});
  ASSERT_EQ(Register(tls, "slow", TransferJSON("download", 256 * kMiB, nbd.Uri())), 200);
  std::string out;
  EXPECT_NE(
      ::vexlin::testing::Run(
          {"curl", "-sk", "--http2", "--max-time", "1", ImageURL(tls, "slow", "/checksum")}, &out),
      0);
  EXPECT_TRUE(WaitFor([&] { return Metric(tls, "vexlin_data_budget_bytes_in_use") == 0; },
                      std::chrono::seconds(5)));
  EXPECT_TRUE(tls.WaitForLog("the client went away"));
  // The session the checksum used is still good for others.
  Response r =
      Request("GET", ImageURL(agent, "slow", ""), "", RequestOptions{{"Range: bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, PatternBytes(0, 10));
}

TEST(AllocationExtents, AgreeWithTheServersMapWhileTheDefaultStays) {
  SparseDisk disk;
  TempDir dir;
  const std::string qcow2 = dir.Path() + "/sparse.qcow2";
  const int64_t qsize = 64 * kMiB + 512;
  MakeImage(qcow2, "qcow2", qsize,
            {{0, SeededBytes(70000, 5)},
             {20 * kMiB, SeededBytes(2 * kMiB, 6)},
             {qsize - 512, SeededBytes(512, 7)}});
  const std::string sock = dir.Path() + "/qemu.sock";
  const pid_t qemu = Spawn(
      {"qemu-nbd", "-f", "qcow2", "-k", sock, "--persistent", "--shared=8", "--read-only", qcow2},
      dir.Path() + "/qemu.log");
  struct stat st {};
  ASSERT_TRUE(WaitFor([&] { return ::stat(sock.c_str(), &st) == 0; }, std::chrono::seconds(10)));
  const std::string qemuURI = "nbd+unix:///?socket=" + sock;
  Agent agent({});
  ASSERT_EQ(Register(agent, "mem", TransferJSON("download", SparseDisk::kSize, disk.nbd.Uri())),
            200);
  ASSERT_EQ(Register(agent, "qcow2", TransferJSON("upload", qsize, qemuURI)), 200);
  ASSERT_EQ(Register(agent, "registered",
                     TransferJSON("download", 100, disk.nbd.Uri(),
                                  ",\"extents\":[{\"zero\":false,\"start\":0,\"length\":100}]")),
            200);
  ASSERT_EQ(Register(agent, "empty", TransferJSON("download", 0, disk.nbd.Uri())), 200);
  // Fragmented past what one block-status answer is taken with, and past the span one
  // request asks about: the answer streams, merged across the server's answers.
  const int64_t fragSize = 1024 * kMiB + 64 * kKiB;
  Nbdkit frag({"memory", "size=" + std::to_string(fragSize)});
  {
    Export e(frag.Uri());
    for (int64_t at = 0; at < fragSize; at += 128 * kKiB) e.Write(at, "x");
    e.Write(fragSize - 1, "y");
  }
  ASSERT_EQ(Register(agent, "frag", TransferJSON("download", fragSize, frag.Uri())), 200);
  const std::vector<MapRun> fragMap = NbdinfoMap(frag.Uri());
  ASSERT_GT(fragMap.size(), 10000u);
  const std::vector<MapRun> memMap = NbdinfoMap(disk.nbd.Uri());
  const std::vector<MapRun> qemuMap = NbdinfoMap(qemuURI);
  ASSERT_GT(memMap.size(), 4u);
  ASSERT_GT(qemuMap.size(), 2u);
  const std::string whole = "[{\"dirty\":true,\"length\":" + std::to_string(SparseDisk::kSize) +
                            ",\"start\":0,\"zero\":false}]";
  const std::string registered = "[{\"length\":100,\"start\":0,\"zero\":false}]";
  struct Case {
    std::string id, query, want;
  };
  const Case cases[] = {
      // Without the query, or with another context, what was registered.
      {"mem", "", whole},
      {"mem", "?context=base", whole},
      {"mem", "?context=Allocation", whole},
      {"registered", "", registered},
      {"empty", "", "[]"},
      // With it, what the server reports, whatever was registered.
      {"mem", "?context=allocation", RunsJSON(memMap)},
      {"qcow2", "?context=allocation", RunsJSON(qemuMap)},
      {"frag", "?context=allocation", RunsJSON(fragMap)},
      {"registered", "?context=allocation", "[{\"length\":100,\"start\":0,\"zero\":true}]"},
      {"empty", "?context=allocation", "[]"},
  };
  for (const Case& c : cases) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(c.id + c.query + (h2 ? " h2" : ""));
      RequestOptions o;
      o.http2 = h2;
      Response r = Request("GET", ImageURL(agent, c.id, "/extents" + c.query), "", o);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_NE(agent.Log().find("extents transfer=qcow2 size=" + std::to_string(qsize) +
                             " count=" + std::to_string(qemuMap.size()) + " context=allocation"),
            std::string::npos);
  // The checksum of the qcow2 image, its zero clusters unread, is that of its bytes.
  Response sum = Request("GET", ImageURL(agent, "qcow2", "/checksum?block_size=65536"));
  EXPECT_EQ(sum.body,
            ChecksumJSON(64 * kKiB, DefinedChecksum(Export(qemuURI).ReadAll(), 64 * kKiB), qsize));
  Stop(qemu);
}

// Block status fails once the first server answer has gone out as the head and the
// start of the array: the client must meet a transport failure (HTTP/1.1: no last
// chunk, HTTP/2: RST_STREAM), never a well-framed 200 it could take for the answer.
TEST(AllocationExtents, FailureAfterTheHeadIsCutNeverFinished) {
  TempDir dir;
  const std::string trigger = dir.Path() + "/fail-extents";
  // More runs than one block-status answer is taken with, so the first answer alone is
  // past what the agent gathers before it writes. Each block-status call waits 1 s
  // before the error filter looks for the trigger, which the test makes once the first
  // bytes are in: the second call fails, deterministically.
  const int64_t size = 512 * kMiB;
  Nbdkit frag({"memory", "size=" + std::to_string(size), "delay-extents=1", "error-extents=EIO",
               "error-extents-rate=1", "error-extents-file=" + trigger},
              {"-t", "1", "--filter=delay", "--filter=error"});
  {
    Export e(frag.Uri());
    for (int64_t at = 0; at < size; at += 128 * kKiB) e.Write(at, "x");
  }
  Agent agent({});
  ASSERT_EQ(Register(agent, "frag", TransferJSON("download", size, frag.Uri())), 200);
  struct Armed {
    Transfer* t;
    std::string trigger;
  };
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    ::unlink(trigger.c_str());
    Transfer t(ImageURL(agent, "frag", "/extents?context=allocation"));
    if (!h2) curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    Armed armed{&t, trigger};
    curl_write_callback onBody = [](char* p, size_t size, size_t n, void* self) -> size_t {
      auto* a = static_cast<Armed*>(self);
      if (a->t->body.empty()) std::fclose(std::fopen(a->trigger.c_str(), "w"));
      return Transfer::OnBody(p, size, n, a->t);
    };
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &armed);
    t.Perform();
    // HTTP/2 may reset the stream before its DATA frames left: the head need not arrive.
    if (!h2) {
      EXPECT_EQ(t.status, 200);
      EXPECT_GE(t.body.size(), 64u * kKiB);
    }
    EXPECT_NE(t.code, CURLE_OK) << "a cut answer must fail in transport" << t.code;
    EXPECT_TRUE(t.body.empty() || t.body.back() != ']');
  }
  EXPECT_NE(agent.Log().find("extents failed transfer=frag context=allocation"), std::string::npos);
}

}  // namespace
}  // namespace vexlin::testing
