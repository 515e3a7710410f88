// Incremental backup against real qemu: a qcow2 disk with a persistent dirty bitmap,
// exported by qemu-nbd -B; the agent's dirty extents against nbdinfo's maps of both
// contexts, and vexlin-transfer download --incremental into an overlay of the full
// backup, which must then read as the disk and hold only the changed clusters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <set>
#include <sstream>

#include "testing/qemu_img.h"
#include "tests/client_run.h"
#include "tests/harness.h"

#ifndef VEXLIN_TRANSFER_BINARY
#error "VEXLIN_TRANSFER_BINARY must be defined by the build"
#endif

namespace vexlin::testing {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kDiskSize = 64 * kMiB;

void Qemu(const std::vector<std::string>& argv) {
  std::string out;
  ASSERT_EQ(Run(argv, &out), 0) << out;
}

// One run of nbdinfo --map: its start, length and type bits.
struct MapEntry {
  int64_t start, length;
  unsigned type;
};

std::vector<MapEntry> Map(const std::string& uri, const std::string& context) {
  std::string out;
  std::vector<std::string> argv = {"nbdinfo"};
  argv.push_back(context.empty() ? "--map" : "--map=" + context);
  argv.push_back(uri);
  EXPECT_EQ(Run(argv, &out), 0) << out;
  std::vector<MapEntry> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    long long start = 0, length = 0;
    unsigned type = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %u", &start, &length, &type) == 3) {
      entries.push_back({start, length, type});
    }
  }
  return entries;
}

struct Run4 {
  int64_t start, length;
  bool dirty, zero;
};

// The answer the agent should give, made here from nbdinfo's two maps: cut at every
// change of either, adjacent runs of the same kind merged.
std::vector<Run4> Expected(const std::vector<MapEntry>& dirty,
                           const std::vector<MapEntry>& allocation) {
  std::set<int64_t> cuts = {0, kDiskSize};
  for (const auto* map : {&dirty, &allocation}) {
    for (const MapEntry& e : *map) cuts.insert(e.start);
  }
  auto flagAt = [](const std::vector<MapEntry>& map, int64_t at, unsigned bit) {
    for (const MapEntry& e : map) {
      if (at >= e.start && at < e.start + e.length) return (e.type & bit) != 0;
    }
    return false;
  };
  std::vector<Run4> runs;
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    const Run4 run{*it, *std::next(it) - *it, flagAt(dirty, *it, 1), flagAt(allocation, *it, 2)};
    if (!runs.empty() && runs.back().dirty == run.dirty && runs.back().zero == run.zero) {
      runs.back().length += run.length;
    } else {
      runs.push_back(run);
    }
  }
  return runs;
}

std::string RunsJSON(const std::vector<Run4>& runs) {
  std::string out = "[";
  for (const Run4& r : runs) {
    if (out.size() > 1) out += ",";
    out += std::string("{\"dirty\":") + (r.dirty ? "true" : "false") +
           ",\"length\":" + std::to_string(r.length) + ",\"start\":" + std::to_string(r.start) +
           ",\"zero\":" + (r.zero ? "true" : "false") + "}";
  }
  return out + "]";
}

// [start, end) ranges of `path` that qemu-img map places in the image itself (depth 0),
// not in its backing file, adjacent ones joined.
std::vector<std::pair<int64_t, int64_t>> OwnRanges(const std::string& path) {
  std::string out;
  EXPECT_EQ(Run({"qemu-img", "map", "--output=json", path}, &out), 0) << out;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  const boost::json::value map = boost::json::parse(out);
  for (const boost::json::value& v : map.as_array()) {
    const boost::json::object& e = v.as_object();
    if (e.at("depth").as_int64() != 0) continue;
    // An overlay's own unallocated clusters show at depth 0 only past a backing file's end.
    if (!e.at("data").as_bool() && !e.at("zero").as_bool()) continue;
    const int64_t start = e.at("start").as_int64();
    const int64_t end = start + e.at("length").as_int64();
    if (!ranges.empty() && ranges.back().second == start) {
      ranges.back().second = end;
    } else {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

// A disk with data, its full backup, then bitmap b0 and the changes after it, exported
// read-only with the bitmap by qemu-nbd; an agent with the transfer "inc" registered
// for it.
struct BackupScene {
  BackupScene() {
    Qemu({"qemu-img", "create", "-q", "-f", "qcow2", disk, std::to_string(kDiskSize)});
    Qemu({"qemu-io", "-c", "write -P 7 0 4M", "-c", "write -P 8 10M 2M", "-c", "write -P 3 20M 4M",
          disk});
    Qemu({"qemu-img", "convert", "-O", "qcow2", disk, full});
    Qemu({"qemu-img", "bitmap", "--add", disk, "b0"});
    // New data over old, zeros over data (a write of zeros and a discard), new data where
    // there was none, and data with a zero block inside it.
    Qemu({"qemu-io", "-c", "write -P 9 1M 1M", "-c", "write -z 10M 512K", "-c", "discard 20M 1M",
          "-c", "write -P 5 40M 64K", "-c", "write -P 6 48M 256K", "-c", "write -z 48M 4K", disk});
    qemu = Spawn({"qemu-nbd", "-r", "-B", "b0", "-f", "qcow2", "-k", sock, "--persistent",
                  "--shared=8", disk},
                 dir.Path() + "/qemu.log");
    struct stat st {};
    if (!WaitFor([&] { return ::stat(sock.c_str(), &st) == 0; }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "qemu-nbd did not start";
    }
  }
  ~BackupScene() { Stop(qemu); }
  std::string Register(const std::string& id, const std::string& direction,
                       const std::string& extra) {
    EXPECT_EQ(testing::Register(agent, id, TransferJSON(direction, kDiskSize, uri, extra)), 200);
    return ImageUrl(agent, id);
  }

  TempDir dir;
  const std::string disk = dir.Path() + "/disk.qcow2";
  const std::string full = dir.Path() + "/full.qcow2";
  const std::string sock = dir.Path() + "/qemu.sock";
  const std::string uri = "nbd+unix:///?socket=" + sock;
  pid_t qemu = -1;
  Agent agent{std::vector<std::string>{}};
};

TEST(Incremental, DirtyRunsAreTheBitmapsAndTheOverlayGetsExactlyThem) {
  BackupScene scene;
  const std::string url = scene.Register("inc", "download", ",\"dirty_bitmap\":\"b0\"");
  const std::vector<Run4> want =
      Expected(Map(scene.uri, "qemu:dirty-bitmap:b0"), Map(scene.uri, ""));
  ASSERT_GT(want.size(), 8u);
  int64_t dirtyData = 0, dirtyZero = 0, clean = 0;
  for (const Run4& r : want) (!r.dirty ? clean : r.zero ? dirtyZero : dirtyData) += r.length;
  ASSERT_GT(dirtyZero, 0);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Agent* agent = &scene.agent;
    std::unique_ptr<Agent> tls;
    if (h2) {
      tls = std::make_unique<Agent>(std::vector<std::string>{"-plain-http=false"});
      ASSERT_EQ(
          Register(*tls, "inc",
                   TransferJSON("download", kDiskSize, scene.uri, ",\"dirty_bitmap\":\"b0\"")),
          200);
      agent = tls.get();
    }
    RequestOptions o;
    o.http2 = h2;
    Response r = Request("GET", ImageUrl(*agent, "inc") + "/extents?context=dirty", "", o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, RunsJSON(want));
  }
  EXPECT_TRUE(scene.agent.WaitForLog("extents transfer=inc size=" + std::to_string(kDiskSize) +
                                     " count=" + std::to_string(want.size()) + " context=dirty"));

  ClientRun info = RunClient({"info", url});
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("dirty:     " + std::to_string(dirtyData + dirtyZero) + " bytes"),
            std::string::npos)
      << info.output;

  const std::string overlay = scene.dir.Path() + "/inc.qcow2";
  Qemu({"qemu-img", "create", "-q", "-f", "qcow2", "-b", scene.full, "-F", "qcow2", overlay});
  ClientRun d = RunClient({"download", "--incremental", "--verify", "--json", url, overlay});
  ASSERT_EQ(d.status, 0) << d.output;
  const boost::json::object summary =
      boost::json::parse(d.output.substr(d.output.find("{\"clean_bytes\""))).as_object();
  EXPECT_EQ(summary.at("dirty_data_bytes").as_int64(), dirtyData);
  EXPECT_EQ(summary.at("dirty_zero_bytes").as_int64(), dirtyZero);
  EXPECT_EQ(summary.at("clean_bytes").as_int64(), clean);
  EXPECT_TRUE(summary.at("verified_checksum").as_string().starts_with("sha256-blocks:"));
  std::string why;
  EXPECT_TRUE(SameContent(scene.disk, overlay, &why)) << why;
  // The bitmap's granularity is the cluster: the overlay holds the changed clusters and
  // nothing else, the zeroed ones as zero clusters of its own.
  std::vector<std::pair<int64_t, int64_t>> changed;
  for (const Run4& r : want) {
    if (!r.dirty) continue;
    if (!changed.empty() && changed.back().second == r.start) {
      changed.back().second = r.start + r.length;
    } else {
      changed.emplace_back(r.start, r.start + r.length);
    }
  }
  EXPECT_EQ(OwnRanges(overlay), changed);

  // The plain summary line, and a second run over the same overlay changes nothing.
  ClientRun again = RunClient({"download", "--incremental", url, overlay});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find(std::to_string(dirtyData) + " dirty bytes fetched, " +
                              std::to_string(dirtyZero) + " dirty bytes zeroed, " +
                              std::to_string(clean) + " clean bytes left"),
            std::string::npos)
      << again.output;
  EXPECT_TRUE(SameContent(scene.disk, overlay, &why)) << why;
}

TEST(Incremental, Refusals) {
  BackupScene scene;
  // Registrations: every one refused stores nothing.
  struct Registration {
    std::string member;
    long status;
  };
  const Registration registrations[] = {
      {",\"dirty_bitmap\":7", 400},
      {",\"dirty_bitmap\":[\"b0\"]", 400},
      {",\"dirty_bitmap\":\"\"", 400},
      {",\"dirty_bitmap\":\"" + std::string(256, 'a') + "\"", 400},
      {",\"dirty_bitmap\":\"a\\u0001b\"", 400},
      {",\"dirty_bitmap\":\"a\\u0085b\"", 400},
      {",\"dirty_bitmap\":\"" + std::string(255, 'a') + "\"", 200},
      {",\"dirty_bitmap\":null", 200},
  };
  int n = 0;
  for (const Registration& c : registrations) {
    SCOPED_TRACE(c.member);
    const std::string id = "r" + std::to_string(n++);
    Response r = AdminPost(scene.agent, "/internal/agent/transfers/" + id + "/descriptor",
                           TransferJSON("download", kDiskSize, scene.uri, c.member));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "invalid dirty_bitmap");
    }
    EXPECT_EQ(Request("GET", ImageUrl(scene.agent, id) + "/extents").status,
              c.status == 200 ? 200 : 404);
  }

  // The route, and the client before it writes anything.
  const std::string plain = scene.Register("plain", "download", "");
  scene.Register("absent", "download", ",\"dirty_bitmap\":\"nosuch\"");
  scene.Register("up", "upload", ",\"dirty_bitmap\":\"b0\"");
  const std::string inc = scene.Register("inc", "download", ",\"dirty_bitmap\":\"b0\"");
  struct Route {
    std::string id;
    long status;
    std::string body;
  };
  const Route routes[] = {
      {"plain", 400, "transfer has no dirty bitmap"},
      {"absent", 502, "NBD server does not export qemu:dirty-bitmap:nosuch"},
      {"up", 403, "transfer descriptor is not for download"},
  };
  for (const Route& c : routes) {
    Response r = Request("GET", ImageUrl(scene.agent, c.id) + "/extents?context=dirty");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // Naming a bitmap later, with the same nbd_uri, gives the transfer a connection that
  // asks for it: the one dialled without it (by the request above) cannot answer.
  ASSERT_EQ(Request("GET", plain + "/extents?context=allocation").status, 200);
  scene.Register("plain", "download", ",\"dirty_bitmap\":\"b0\"");
  EXPECT_EQ(Request("GET", plain + "/extents?context=dirty").status, 200);
  scene.Register("plain", "download", "");
  // The connection that found no bitmap still reads.
  Response read =
      Request("GET", ImageUrl(scene.agent, "absent"), "", RequestOptions{{"Range: bytes=0-3"}});
  EXPECT_EQ(read.status, 206);

  const std::string overlay = scene.dir.Path() + "/inc.qcow2";
  const std::string small = scene.dir.Path() + "/small.qcow2";
  Qemu({"qemu-img", "create", "-q", "-f", "qcow2", "-b", scene.full, "-F", "qcow2", overlay});
  Qemu({"qemu-img", "create", "-q", "-f", "qcow2", small, "32M"});
  const std::string overlayBytes = ReadFile(overlay);
  const std::string smallBytes = ReadFile(small);
  struct Client {
    std::string url, target, says;
  };
  const Client clients[] = {
      {plain, overlay, "400 transfer has no dirty bitmap"},
      {inc, scene.dir.Path() + "/missing.qcow2", "missing.qcow2: no such file or directory"},
      {inc, small, "holds 33554432 bytes and the transfer's image 67108864"},
  };
  for (const Client& c : clients) {
    ClientRun r = RunClient({"download", "--incremental", "--quiet", c.url, c.target});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(nothing was written)\n"), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
  EXPECT_EQ(ReadFile(overlay), overlayBytes);
  EXPECT_EQ(ReadFile(small), smallBytes);
}

}  // namespace
}  // namespace vexlin::testing
