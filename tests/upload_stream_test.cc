// An upload's body goes to the NBD server while it is still arriving: each 1 MiB piece
// is written as soon as it is in. What clients see stays as it was: 200 once every byte
// is written; a write that fails is made again, the whole body from its start, on a
// fresh connection once the body is in; a body that turns out bad gets its own answer
// and no retry, once the writes it started are done.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

constexpr size_t kMiB = 1 << 20;

// One write as nbdkit's log filter saw it.
struct LoggedWrite {
  int connection;
  int64_t offset;
  int64_t count;
  bool failed;
};

// The writes a log filter has recorded so far, in the order they reached the server.
std::vector<LoggedWrite> WritesIn(const std::string& logPath) {
  std::vector<LoggedWrite> writes;
  std::map<std::pair<int, long>, size_t> byId;
  std::istringstream in(ReadFile(logPath));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("connection=");
    if (at == std::string::npos) continue;
    const char* p = line.c_str() + at;
    int conn = 0;
    long id = 0;
    unsigned long long offset = 0, count = 0;
    int result = 0;
    if (std::sscanf(p, "connection=%d Write id=%ld offset=0x%llx count=0x%llx", &conn, &id, &offset,
                    &count) == 4) {
      byId[{conn, id}] = writes.size();
      writes.push_back({conn, static_cast<int64_t>(offset), static_cast<int64_t>(count), false});
    } else if (std::sscanf(p, "connection=%d ...Write id=%ld return=%d", &conn, &id, &result) ==
                   3 &&
               result != 0) {
      if (auto it = byId.find({conn, id}); it != byId.end()) writes[it->second].failed = true;
    }
  }
  return writes;
}

// An agent with an upload transfer "u" and a download transfer "d" on one export, so
// that the test can look at what the upload has written so far. Over TLS, for HTTP/2.
struct UploadBench {
  explicit UploadBench(const std::vector<std::string>& nbdkitArgs)
      : nbd(nbdkitArgs), agent({"-plain-http=false"}) {
    EXPECT_EQ(Register(agent, "u", TransferJSON("upload", 64 << 20, nbd.Uri())), 200);
    EXPECT_EQ(Register(agent, "d", TransferJSON("download", 64 << 20, nbd.Uri())), 200);
  }
  std::string Url(const std::string& id) const {
    return agent.Base() + "/ovirt-engine/api/images/" + id;
  }
  // The export's bytes, read through a connection of their own.
  std::string Export(int64_t offset, int64_t length) const {
    RequestOptions o;
    o.headers = {"Range: bytes=" + std::to_string(offset) + "-" +
                 std::to_string(offset + length - 1)};
    return Request("GET", Url("d"), "", o).body;
  }
  bool ExportHolds(int64_t offset, const std::string& bytes) const {
    return Export(offset, static_cast<int64_t>(bytes.size())) == bytes;
  }

  Nbdkit nbd;
  Agent agent;
};

TEST(UploadStream, PiecesReachTheServerWhileTheBodyArrives) {
  UploadBench bench({"memory", "size=8M"});
  struct Case {
    const char* name;
    bool http2;
    bool declareLength;
  } cases[] = {
      {"HTTP/1.1 with Content-Length", false, true},
      {"HTTP/1.1 chunked", false, false},
      {"HTTP/2 with content-length", true, true},
      {"HTTP/2 without a length", true, false},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 3.5 MiB at 1 MiB: three whole pieces and a short one.
    const std::string body = SeededBytes(3 * kMiB + kMiB / 2, seed++);
    RequestOptions o;
    o.http2 = c.http2;
    o.headers = {"Content-Range: bytes 1048576-4718591/*"};
    bool seen = false;
    Response r = StagedPut(
        bench.Url("u"), body,
        {{2 * kMiB + kMiB / 2,
          [&] {
            seen = WaitFor([&] { return bench.ExportHolds(kMiB, body.substr(0, 2 * kMiB)); });
          }}},
        o, c.declareLength);
    EXPECT_TRUE(seen) << "the first pieces were not written while the rest was still to come";
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.httpVersion, c.http2 ? 2 : 11);
    EXPECT_TRUE(bench.ExportHolds(kMiB, body));
  }
}

TEST(UploadStream, AWriteThatFailsMidBodyIsMadeAgainWholeOnAFreshConnection) {
  TempDir dir;
  const std::string log = dir.Path() + "/writes.log", failing = dir.Path() + "/failing";
  // Writes fail while the file `failing` exists.
  UploadBench bench({"--filter=log", "--filter=error", "memory", "size=8M", "logfile=" + log,
                     "error-pwrite=EIO", "error-pwrite-rate=1", "error-pwrite-file=" + failing});
  const std::string body = SeededBytes(6 * kMiB, 11);
  auto anyFailed = [&] {
    for (const LoggedWrite& w : WritesIn(log)) {
      if (w.failed) return true;
    }
    return false;
  };
  Response r = StagedPut(
      bench.Url("u"), body,
      {{2 * kMiB + kMiB / 2,
        [&] {
          // Two pieces are in; the third will fail.
          EXPECT_TRUE(WaitFor([&] { return bench.ExportHolds(0, body.substr(0, 2 * kMiB)); }));
          std::ofstream(failing).put('x');
        }},
       {3 * kMiB + kMiB / 2, [&] {
          EXPECT_TRUE(WaitFor(anyFailed));
          std::remove(failing.c_str());
        }}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(bench.ExportHolds(0, body));
  const std::string agentLog = bench.agent.Log();
  EXPECT_NE(agentLog.find("upload failed transfer=u offset=0 length=6291456 attempt=1: "
                          "nbd_pwrite failed offset=2097152 length=1048576 attempt=1: "),
            std::string::npos)
      << agentLog;
  EXPECT_EQ(agentLog.find("attempt=2"), std::string::npos) << agentLog;

  // The first connection's writes stop at the failed one (the next piece may have been
  // handed over before the failure came back); the retry writes every piece, from the
  // first, on another connection.
  std::vector<LoggedWrite> writes = WritesIn(log);
  ASSERT_FALSE(writes.empty());
  const int first = writes.front().connection;
  std::set<int64_t> firstOffsets, retryOffsets;
  int retryConnection = -1;
  for (const LoggedWrite& w : writes) {
    EXPECT_EQ(w.count, static_cast<int64_t>(kMiB));
    if (w.connection == first) {
      firstOffsets.insert(w.offset);
      EXPECT_EQ(w.failed, w.offset == static_cast<int64_t>(2 * kMiB)) << w.offset;
    } else {
      if (retryConnection == -1) retryConnection = w.connection;
      EXPECT_EQ(w.connection, retryConnection);
      EXPECT_FALSE(w.failed);
      EXPECT_TRUE(retryOffsets.insert(w.offset).second) << "written twice: " << w.offset;
    }
  }
  EXPECT_LE(*firstOffsets.rbegin(), static_cast<int64_t>(3 * kMiB));
  EXPECT_EQ(retryOffsets, (std::set<int64_t>{0, 1 << 20, 2 << 20, 3 << 20, 4 << 20, 5 << 20}));
}

TEST(UploadStream, OnAnOpenConnectionPiecesOfEveryLengthWriteEachByteOnce) {
  TempDir dir;
  const std::string log = dir.Path() + "/writes.log";
  Nbdkit nbd({"--filter=log", "memory", "size=64M", "logfile=" + log});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 64 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 64 << 20, nbd.Uri())), 200);
  const std::string url = agent.Base() + "/ovirt-engine/api/images/";
  // The first upload dials the transfer's connection; those below find it open.
  ASSERT_EQ(Request("PUT", url + "u", std::string(4096, 'w')).status, 200);
  std::vector<LoggedWrite> seen = WritesIn(log);
  ASSERT_EQ(seen.size(), 1u);
  const int connection = seen.front().connection;

  constexpr int64_t kFirst = 256 << 10;
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    bool declareLength;
  } cases[] = {
      {"one byte", 4096, 1, true},
      {"shorter than the first piece", 8191, kFirst - 1, true},
      {"the first piece exactly", 1 << 20, kFirst, true},
      {"one byte past the first piece", 2 << 20, kFirst + 1, true},
      {"one MiB", 3 << 20, 1 << 20, true},
      {"a MiB and a first piece and a byte", 5 << 20, (1 << 20) + kFirst + 1, true},
      {"odd length at an odd offset", (7 << 20) + 777, (3 << 20) + 12345, true},
      {"8 MiB, as clients send them", 16 << 20, 8 << 20, true},
      {"8 MiB less a byte", 24 << 20, (8 << 20) - 1, true},
      {"chunked, shorter than the first piece", 33 << 20, 1000, false},
      {"chunked, a few MiB", 34 << 20, (3 << 20) + 5, false},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = SeededBytes(static_cast<size_t>(c.length), seed++);
    RequestOptions o;
    o.headers = {"Content-Range: bytes " + std::to_string(c.offset) + "-" +
                 std::to_string(c.offset + c.length - 1) + "/*"};
    const size_t before = WritesIn(log).size();
    Response r = c.declareLength ? Request("PUT", url + "u", body, o)
                                 : StagedPut(url + "u", body, {}, o, false);
    ASSERT_EQ(r.status, 200) << r.body;
    RequestOptions range;
    range.headers = {"Range: bytes=" + std::to_string(c.offset) + "-" +
                     std::to_string(c.offset + c.length - 1)};
    EXPECT_TRUE(Request("GET", url + "d", "", range).body == body) << "the export differs";

    std::vector<LoggedWrite> writes = WritesIn(log);
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(writes.empty());
    std::sort(writes.begin(), writes.end(),
              [](const LoggedWrite& a, const LoggedWrite& b) { return a.offset < b.offset; });
    // The writes tile the body: each byte once, at its offset, on the open connection.
    int64_t at = c.offset;
    for (const LoggedWrite& w : writes) {
      EXPECT_EQ(w.connection, connection);
      EXPECT_FALSE(w.failed);
      EXPECT_EQ(w.offset, at) << "a gap or an overlap";
      EXPECT_GT(w.count, 0);
      EXPECT_LE(w.count, int64_t{1} << 20);
      at = w.offset + w.count;
      // Away from the body's ends, the writes are whole MiBs of the body.
      const int64_t from = w.offset - c.offset;
      if (from >= (1 << 20) && c.length - (from + w.count) >= (1 << 20)) {
        EXPECT_EQ(from % (1 << 20), 0) << w.offset;
        EXPECT_EQ(w.count, 1 << 20) << w.offset;
      }
    }
    EXPECT_EQ(at, c.offset + c.length);
    // The first write goes out once the first piece is in, not a whole MiB; with a
    // declared length, the last one is as short.
    EXPECT_LE(writes.front().count, kFirst);
    if (c.declareLength) {
      EXPECT_LE(writes.back().count, kFirst);
    }
  }
}

// The answer to a body cut short, from a client that half-closes after `sent` of the
// `declared` bytes.
std::string CutShort(int port, size_t declared, const std::string& sent) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "no connection";
  const std::string head =
      "PUT /ovirt-engine/api/images/u HTTP/1.1\r\nHost: x\r\nContent-Length: " +
      std::to_string(declared) + "\r\n\r\n";
  std::string out = head + sent;
  for (size_t at = 0; at < out.size();) {
    ssize_t n = write(fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

TEST(UploadStream, ABadBodyGetsItsAnswerOnceItsWritesAreDone) {
  TempDir dir;
  const std::string log = dir.Path() + "/writes.log";
  // Slow writes: a write left in flight would still be at the server when the answer
  // comes. The export is 8 MiB, so that writes past it fail.
  Nbdkit nbd({"--filter=log", "--filter=delay", "memory", "size=8M", "logfile=" + log,
              "delay-write=300ms"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 8 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 8 << 20, nbd.Uri())), 200);
  auto exportBytes = [&](int64_t offset, int64_t length) {
    RequestOptions o;
    o.headers = {"Range: bytes=" + std::to_string(offset) + "-" +
                 std::to_string(offset + length - 1)};
    return Request("GET", agent.Base() + "/ovirt-engine/api/images/d", "", o).body;
  };
  ASSERT_EQ(exportBytes(0, 1), std::string(1, '\0'));  // the reader's connection is up

  // Cut short after three whole pieces and half of the fourth: the three are on the
  // export by the time the answer comes (a body held whole until its end wrote nothing);
  // the half piece is not written.
  const std::string body = SeededBytes(3 * kMiB + kMiB / 2, 21);
  std::string answer = CutShort(agent.Port(), 8 * kMiB, body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nunexpected EOF"), std::string::npos) << answer;
  EXPECT_TRUE(exportBytes(0, 3 * kMiB) == body.substr(0, 3 * kMiB))
      << "the writes started were not all done before the answer";
  EXPECT_EQ(exportBytes(3 * kMiB, kMiB / 2), std::string(kMiB / 2, '\0'));

  // Too large, sent chunked: the limit is found only at its 64 MiB. The writes past the
  // export's end fail; the body's own answer wins, and nothing is tried again.
  const std::string huge = SeededBytes(67108865, 22);
  Response r = StagedPut(agent.Base() + "/ovirt-engine/api/images/u", huge, {}, {}, false);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large");
  EXPECT_TRUE(exportBytes(0, 8 * kMiB) == huge.substr(0, 8 * kMiB));
  EXPECT_TRUE(agent.WaitForLog("upload failed transfer=u offset=0 length="));
  EXPECT_EQ(agent.Log().find("attempt=2"), std::string::npos) << agent.Log();
  std::set<int> writers;
  for (const LoggedWrite& w : WritesIn(log)) writers.insert(w.connection);
  EXPECT_EQ(writers.size(), 1u) << "a retry wrote on a connection of its own";
}

}  // namespace
}  // namespace vexlin::testing
