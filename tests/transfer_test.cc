// vexlin-transfer against the real agent: images made with qemu-img go up and come
// back byte for byte, only their data travels, and the agent's refusals reach the user
// as one line with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "testing/qemu_img.h"
#include "tests/harness.h"

#ifndef VEXLIN_TRANSFER_BINARY
#error "VEXLIN_TRANSFER_BINARY must be defined by the build"
#endif

namespace vexlin::testing {
namespace {

constexpr int64_t kMiB = 1048576;
// Not a multiple of the 8 MiB piece, so the last data piece is short.
constexpr int64_t kImageSize = 21 * kMiB + 1536;

struct ClientRun {
  int status;
  std::string output;  // standard output and error
};

ClientRun RunClient(std::vector<std::string> args) {
  args.insert(args.begin(), VEXLIN_TRANSFER_BINARY);
  ClientRun r;
  r.status = Run(args, &r.output);
  return r;
}

// Data at the start, a run across the first piece boundary at an odd offset, and the
// image's last bytes; holes between.
std::vector<DataRun> SparseRuns() {
  return {{0, SeededBytes(65536, 1)},
          {5 * kMiB + 512, SeededBytes(8 * kMiB + 1000, 2)},
          {kImageSize - 1536, SeededBytes(1536, 3)}};
}

int64_t BytesWritten(const Agent& agent, const std::string& id) {
  Response r = Request("GET", agent.Base() + "/internal/agent/transfers/" + id, "",
                       RequestOptions{{AdminHeader()}});
  const std::string key = "\"bytes_written\":";
  const size_t at = r.body.find(key);
  return at == std::string::npos ? -1 : std::stoll(r.body.substr(at + key.size()));
}

std::string ImageUrl(const Agent& agent, const std::string& id) {
  return agent.Base() + "/ovirt-engine/api/images/" + id;
}

TEST(Transfer, SparseImagesRoundTrip) {
  struct Case {
    std::string format;  // of the source and of the downloaded copy
    bool http2;          // HTTP/2 over TLS, else plain HTTP/1.1
  };
  for (const Case& c : {Case{"raw", false}, Case{"qcow2", true}}) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const std::string reference = dir.Path() + "/reference.raw";
    const std::string source = dir.Path() + "/source." + c.format;
    const std::string back = dir.Path() + "/back." + c.format;
    MakeImage(reference, "raw", kImageSize, SparseRuns());
    MakeImage(source, c.format, kImageSize, SparseRuns());
    Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
    Agent agent(c.http2 ? std::vector<std::string>{"-plain-http=false"}
                        : std::vector<std::string>{});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
    ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
    std::vector<std::string> wire = {"--quiet"};
    if (c.http2) wire = {"--quiet", "--http2", "--insecure", "--connections=3"};

    std::vector<std::string> up = {"upload", "--verify", "--read-url", ImageUrl(agent, "down")};
    up.insert(up.end(), wire.begin(), wire.end());
    up.insert(up.end(), {source, ImageUrl(agent, "up")});
    ClientRun u = RunClient(up);
    ASSERT_EQ(u.status, 0) << u.output;
    EXPECT_NE(u.output.find("verified: SHA-256 "), std::string::npos) << u.output;
    // Only the data travelled: what qemu reports as data (qcow2 in whole clusters).
    EXPECT_EQ(BytesWritten(agent, "up"), DataBytes(source));

    std::vector<std::string> down = {"download", "--verify", "--format", c.format};
    down.insert(down.end(), wire.begin(), wire.end());
    down.insert(down.end(), {ImageUrl(agent, "down"), back});
    ClientRun d = RunClient(down);
    ASSERT_EQ(d.status, 0) << d.output;
    std::string why;
    EXPECT_TRUE(SameContent(reference, back, &why)) << why;
    if (c.format == "raw") {
      EXPECT_EQ(ReadFile(back), ReadFile(reference));
      // The agent lists one data extent (none were registered); the zeros are holes still.
      struct stat st {};
      ASSERT_EQ(::stat(back.c_str(), &st), 0);
      EXPECT_LT(st.st_blocks * 512, 10 * kMiB);
    }
  }
}

TEST(Transfer, RegisteredZeroExtentsAreNotFetched) {
  TempDir dir;
  Nbdkit nbd({"pattern", "size=" + std::to_string(4 * kMiB)});
  Agent agent({});
  // The management plane says the second MiB is zero (it is not, in the pattern): the
  // client leaves it a hole without asking for it.
  const std::string extents =
      R"(,"extents":[{"start":0,"length":1048576,"zero":false},)"
      R"({"start":1048576,"length":1048576,"zero":true},{"start":2097152,"length":2097152}])";
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", 4 * kMiB, nbd.Uri(), extents)), 200);
  const std::string back = dir.Path() + "/back.raw";
  ClientRun d = RunClient({"download", ImageUrl(agent, "down"), back});
  ASSERT_EQ(d.status, 0) << d.output;
  const std::string got = ReadFile(back);
  ASSERT_EQ(got.size(), static_cast<size_t>(4 * kMiB));
  EXPECT_EQ(got.substr(0, kMiB), PatternBytes(0, kMiB));
  EXPECT_EQ(got.substr(kMiB, kMiB), std::string(kMiB, '\0'));
  EXPECT_EQ(got.substr(2 * kMiB), PatternBytes(2 * kMiB, 2 * kMiB));
  EXPECT_NE(d.output.find("downloaded 4.0 MiB in "), std::string::npos) << d.output;
  EXPECT_NE(d.output.find(": 3.0 MiB data, 1.0 MiB zero"), std::string::npos) << d.output;
}

TEST(Transfer, DownloadFromAnAgentWithASmallerReadLimit) {
  // The agent answers 416 "range too large" to the 8 MiB pieces; the client asks for
  // those ranges again in smaller pieces, and the rest of the image in those.
  TempDir dir;
  Nbdkit nbd({"pattern", "size=" + std::to_string(kImageSize)});
  Agent agent({"-max-read-bytes=1000000"});
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  const std::string back = dir.Path() + "/back.raw";
  ClientRun d = RunClient({"download", "--quiet", "--verify", ImageUrl(agent, "down"), back});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(ReadFile(back), PatternBytes(0, kImageSize));
  EXPECT_NE(d.output.find("verified: SHA-256 "), std::string::npos) << d.output;
}

TEST(Transfer, FailuresSayWhatTheAgentAnswered) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  const std::string small = dir.Path() + "/small.raw";
  MakeImage(small, "raw", kMiB, {});
  const std::string existing = dir.Path() + "/existing.raw";
  MakeImage(existing, "raw", 10, {});
  const std::string target = dir.Path() + "/target.raw";
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"upload", source, ImageUrl(agent, "nope")},
       1,
       "GET " + ImageUrl(agent, "nope") +
           "/extents: 404 transfer descriptor not found (nothing was sent)"},
      {{"upload", source, ImageUrl(agent, "down")},
       1,
       "PATCH " + ImageUrl(agent, "down") +
           " zero 0 bytes: 403 transfer descriptor is not for upload (nothing was sent)"},
      {{"upload", small, ImageUrl(agent, "up")},
       1,
       small + " is 1048576 bytes (raw), the transfer's image 22021632 bytes (nothing was sent)"},
      {{"download", ImageUrl(agent, "nope"), target},
       1,
       "GET " + ImageUrl(agent, "nope") + " bytes 0-0: 404 transfer descriptor not found"},
      {{"download", ImageUrl(agent, "up"), target},
       1,
       "GET " + ImageUrl(agent, "up") + " bytes 0-0: 403 transfer descriptor is not for download"},
      {{"download", ImageUrl(agent, "down"), existing},
       1,
       existing + " exists: give --overwrite to replace it"},
      {{"download", "--connections=0", ImageUrl(agent, "down"), target},
       2,
       "invalid value \"0\" for --connections: want 1 to 64"},
  };
  for (const Case& c : cases) {
    ClientRun r = RunClient(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.find("vexlin-transfer: " + c.says + "\n"), 0u) << r.output;
  }
  EXPECT_EQ(BytesWritten(agent, "up"), 0);
  EXPECT_EQ(ReadFile(existing), std::string(10, '\0'));
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "a refused download left " << target;
}

TEST(Transfer, NbdFailureGivesTheAgentsText) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"--filter=error", "memory", "size=" + std::to_string(kImageSize), "error-pwrite=EIO",
              "error-pwrite-rate=1"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  // One request at a time, so that the first PUT's failure is the only one.
  ClientRun r = RunClient({"upload", "--quiet", "--connections=1", source, ImageUrl(agent, "up")});
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string put = "vexlin-transfer: PUT " + ImageUrl(agent, "up") +
                          " bytes 0-65535: 502 nbd_pwrite failed offset=0 length=65536";
  EXPECT_EQ(r.output.find(put), 0u) << r.output;
  EXPECT_NE(r.output.find("Input/output error"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(the image is incomplete: 0 B of 21.0 MiB done, not flushed)\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  // The client's retry on top of the agent's own: two PUTs, each written twice.
  const std::string log = agent.Log();
  size_t failures = 0;
  for (size_t at = 0; (at = log.find("upload failed ", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 4u) << log;
}

// Whether a progress line in `output` counts data done.
bool ProgressBegun(const std::string& output) {
  for (size_t at = 0; (at = output.find(", data ", at)) != std::string::npos; ++at) {
    if (output.compare(at + 7, 4, "0 B,") != 0) return true;
  }
  return false;
}

TEST(Transfer, InterruptedTransfersSayWhatBecameOfTheDestination) {
  TempDir dir;
  const int64_t size = 64 * kMiB;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", size, {{0, SeededBytes(size, 5)}});
  // Slow NBD reads and writes: each 8 MiB piece takes a second or so, the whole image
  // many more, so the signal comes while the transfer is under way.
  Nbdkit nbd({"--filter=delay", "memory", "size=" + std::to_string(size), "delay-read=500ms",
              "delay-write=500ms"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", size, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", size, nbd.Uri())), 200);
  const std::string target = dir.Path() + "/target.raw";
  struct Case {
    std::string command;
    int signal;
    int status;
    std::string says;  // the last line begins so
    std::string ends;  // and ends so
  };
  const Case cases[] = {
      {"download", SIGINT, 130,
       "vexlin-transfer: interrupted by SIGINT (the incomplete " + target + " was removed)", ""},
      {"download", SIGTERM, 1,
       "vexlin-transfer: interrupted by SIGTERM (the incomplete " + target + " was removed)", ""},
      {"upload", SIGINT, 130, "vexlin-transfer: interrupted by SIGINT (the image is incomplete: ",
       " of 64.0 MiB done, not flushed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const bool upload = c.command == "upload";
    const std::string log = dir.Path() + "/" + c.command + std::to_string(c.signal) + ".log";
    std::vector<std::string> args = {VEXLIN_TRANSFER_BINARY, c.command, "--connections=1",
                                     "--progress-interval=0.05"};
    if (upload) {
      args.insert(args.end(), {source, ImageUrl(agent, "up")});
    } else {
      args.insert(args.end(), {ImageUrl(agent, "down"), target});
    }
    const pid_t pid = Spawn(args, log);
    ASSERT_TRUE(WaitFor([&] { return ProgressBegun(ReadFile(log)); })) << ReadFile(log);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(20)), c.status);
    const std::string output = ReadFile(log);
    ASSERT_FALSE(output.empty());
    const size_t lastLine = output.rfind('\n', output.size() - 2) + 1;  // npos + 1 is 0
    const std::string last = output.substr(lastLine);
    EXPECT_EQ(last.find(c.says), 0u) << output;
    EXPECT_TRUE(last.ends_with(c.ends + "\n")) << output;
    struct stat st {};
    if (!upload) {
      EXPECT_NE(::stat(target.c_str(), &st), 0) << "an interrupted download left it";
      ::unlink(target.c_str());  // the next case's download starts afresh either way
    }
  }
}

TEST(Transfer, ProgressLinesOffATerminal) {
  TempDir dir;
  const int64_t size = 24 * kMiB;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", size, {{0, SeededBytes(size, 4)}});
  // Slow writes make the upload last long enough for several lines (about 2 s: the
  // agent writes each PUT in a few NBD requests, some of them at once).
  Nbdkit nbd({"--filter=delay", "memory", "size=" + std::to_string(size), "delay-write=200ms"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", size, nbd.Uri())), 200);
  ClientRun r = RunClient(
      {"upload", "--connections=1", "--progress-interval=0.2", source, ImageUrl(agent, "up")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find('\r'), std::string::npos) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << r.output;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" of 24.0 MiB ("), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(" left"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines.back().find("uploaded 24.0 MiB in "), 0u) << lines.back();
  EXPECT_NE(lines.back().find(": 24.0 MiB data, 0 B zero"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace vexlin::testing
