// vexlin-transfer's checksums against the real agent: `checksum` of a file and of a
// transfer agree with each other and with the definition computed here, --verify asks
// the agent's checksum instead of reading the image back and catches one wrong byte,
// and a download registered without extents fetches only what the NBD server holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "testing/qemu_img.h"
#include "tests/client_run.h"
#include "tests/harness.h"

#ifndef VEXLIN_TRANSFER_BINARY
#error "VEXLIN_TRANSFER_BINARY must be defined by the build"
#endif

namespace vexlin::testing {
namespace {

constexpr int64_t kMiB = 1048576;
// Not a multiple of any block size: the last block is short.
constexpr int64_t kImageSize = 21 * kMiB + 1536;

// Runs the client; its output without the warning that --insecure gives.
ClientRun RunQuietly(std::vector<std::string> args) {
  ClientRun r = RunClient(std::move(args));
  const std::string insecure =
      "vexlin-transfer: --insecure: the agent's certificate is not checked\n";
  if (r.output.starts_with(insecure)) r.output.erase(0, insecure.size());
  return r;
}

// Data at the start, a run across block boundaries at an odd offset, and the image's
// last bytes; holes between.
std::vector<DataRun> SparseRuns() {
  return {{0, SeededBytes(65536, 1)},
          {5 * kMiB + 512, SeededBytes(8 * kMiB + 1000, 2)},
          {kImageSize - 1536, SeededBytes(1536, 3)}};
}

// One figure of the agent's metrics page.
double Metric(const Agent& agent, const std::string& name) {
  Response r =
      Request("GET", agent.Base() + "/internal/agent/metrics", "", RequestOptions{{AdminHeader()}});
  std::istringstream lines(r.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in\n" << r.body;
  return -1;
}

// The allocation the agent reports for a transfer: its data runs.
std::vector<std::pair<int64_t, int64_t>> DataRuns(const Agent& agent, const std::string& id) {
  Response map = Request(
      "GET", agent.Base() + "/ovirt-engine/api/images/" + id + "/extents?context=allocation");
  EXPECT_EQ(map.status, 200) << map.body;
  std::vector<std::pair<int64_t, int64_t>> runs;
  const boost::json::value extents = boost::json::parse(map.body);
  for (const boost::json::value& e : extents.as_array()) {
    if (!e.at("zero").as_bool()) {
      runs.emplace_back(e.at("start").to_number<int64_t>(), e.at("length").to_number<int64_t>());
    }
  }
  return runs;
}

// "sha256-blocks:HEX" as the definition says, from the image's bytes.
std::string Checksum(const std::string& bytes, int64_t block) {
  return "sha256-blocks:" + DefinedChecksum(bytes, block);
}

TEST(TransferChecksum, FileAndAgentAgreeAndVerifyReadsNothingBack) {
  struct Case {
    std::string format;
    bool http2;             // HTTP/2 over TLS, else plain HTTP/1.1
    std::string blockSize;  // empty: the default
  };
  for (const Case& c : {Case{"raw", false, ""}, Case{"qcow2", true, "65536"}}) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const std::string reference = dir.Path() + "/reference.raw";
    const std::string source = dir.Path() + "/source." + c.format;
    MakeImage(reference, "raw", kImageSize, SparseRuns());
    MakeImage(source, c.format, kImageSize, SparseRuns());
    const std::string want =
        Checksum(ReadFile(reference), c.blockSize.empty() ? 4 * kMiB : std::stoll(c.blockSize));
    Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
    Agent agent(c.http2 ? std::vector<std::string>{"-plain-http=false"}
                        : std::vector<std::string>{});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
    ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
    std::vector<std::string> options = {"--quiet"};
    if (c.http2) options = {"--quiet", "--http2", "--insecure"};
    if (!c.blockSize.empty()) options.push_back("--block-size=" + c.blockSize);
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& operands) {
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), operands.begin(), operands.end());
      return args;
    };

    // No --read-url: the agent checksums the upload transfer itself.
    ClientRun u = RunQuietly(with({"upload", "--verify"}, {source, ImageUrl(agent, "up")}));
    ASSERT_EQ(u.status, 0) << u.output;
    EXPECT_EQ(u.output, "verified: " + want + "\n");
    // Nothing was read back over HTTP, and the agent read only the blocks that hold
    // data by its NBD server's allocation.
    EXPECT_EQ(TransferFigure(agent, "up", "bytes_read"), 0);
    const int64_t block = c.blockSize.empty() ? 4 * kMiB : std::stoll(c.blockSize);
    int64_t blocksRead = 0;
    int64_t lastBlock = -1;
    for (const auto& [start, length] : DataRuns(agent, "up")) {
      for (int64_t b = std::max(start / block, lastBlock + 1); b <= (start + length - 1) / block;
           ++b) {
        blocksRead += std::min(block, kImageSize - b * block);
        lastBlock = b;
      }
    }
    EXPECT_LT(blocksRead, kImageSize);
    EXPECT_EQ(Metric(agent, "vexlin_checksum_read_bytes_total"), blocksRead);

    // The same line for the file, for the upload transfer and for a download transfer
    // of the same disk; --json gives the agent's answer.
    for (const std::string& what : {source, ImageUrl(agent, "up"), ImageUrl(agent, "down")}) {
      ClientRun sum = RunQuietly(with({"checksum"}, {what}));
      ASSERT_EQ(sum.status, 0) << sum.output;
      EXPECT_EQ(sum.output, want + "\n") << what;
      ClientRun json = RunQuietly(with({"checksum", "--json"}, {what}));
      ASSERT_EQ(json.status, 0) << json.output;
      const boost::json::object o = boost::json::parse(json.output).as_object();
      EXPECT_EQ(o.at("algorithm").as_string(), "sha256-blocks");
      EXPECT_EQ("sha256-blocks:" + std::string(o.at("checksum").as_string()), want);
      EXPECT_EQ(o.at("size").as_int64(), kImageSize);
      EXPECT_EQ(o.at("block_size").as_int64(),
                c.blockSize.empty() ? 4 * kMiB : std::stoll(c.blockSize));
    }
  }
}

TEST(TransferChecksum, OneWrongByteOnTheServerFailsVerify) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  // An NBD server that stores every byte as written but one: the byte at `wrong`, in
  // the middle of the data, is kept inverted.
  const std::string disk = dir.Path() + "/disk.img";
  ASSERT_EQ(testing::Run({"truncate", "-s", std::to_string(kImageSize), disk}), 0);
  const std::string wrong = std::to_string(5 * kMiB + 4000);
  const std::string pwrite =
      "dd of=" + disk + " oflag=seek_bytes conv=notrunc seek=$4 status=none && if [ $4 -le " +
      wrong + " ] && [ $(($4 + $3)) -gt " + wrong + " ]; then b=$(od -An -tu1 -j " + wrong +
      " -N 1 " + disk + "); printf \"\\\\$(printf %03o $((255 - b)))\" | dd of=" + disk +
      " oflag=seek_bytes conv=notrunc seek=" + wrong + " status=none; fi";
  Nbdkit nbd({"eval", "get_size=echo " + std::to_string(kImageSize),
              "pread=dd if=" + disk + " iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none",
              "pwrite=" + pwrite, "flush=exit 0"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ClientRun u = RunQuietly({"upload", "--quiet", "--verify", source, ImageUrl(agent, "up")});
  EXPECT_EQ(u.status, 1) << u.output;
  const std::string want = Checksum(ReadFile(source), 4 * kMiB);
  const std::string says = "vexlin-transfer: verify: the images differ: " + source + " has " +
                           want + ", the agent's image sha256-blocks:";
  EXPECT_EQ(u.output.find(says), 0u) << u.output;
  EXPECT_TRUE(
      u.output.ends_with(", in blocks of 4194304 bytes (the image is complete and "
                         "flushed)\n"))
      << u.output;
  std::string stored = ReadFile(disk);
  EXPECT_NE(Checksum(stored, 4 * kMiB), want);
  // That byte alone is wrong.
  const size_t at = std::stoul(wrong);
  stored[at] = static_cast<char>(~stored[at]);
  EXPECT_EQ(stored, ReadFile(source));
}

TEST(TransferChecksum, InterruptedWhileTheAgentComputes) {
  // Each NBD read takes 3 s: the agent's checksum is still being computed when the
  // signal comes, after the upload and the local checksum are done.
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"--filter=delay", "memory", "size=" + std::to_string(kImageSize), "delay-read=3"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  const std::string log = dir.Path() + "/client.log";
  const pid_t pid = Spawn({VEXLIN_TRANSFER_BINARY, "upload", "--verify", "--progress-interval=0.05",
                           source, ImageUrl(agent, "up")},
                          log);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(log).find("verify: waiting for the agent's checksum, ") != std::string::npos;
  })) << ReadFile(log);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(2)), 130);
  EXPECT_TRUE(ReadFile(log).ends_with(
      "\nvexlin-transfer: interrupted by SIGINT (the image is complete and flushed, not "
      "verified)\n"))
      << ReadFile(log);
}

TEST(TransferChecksum, SparseDownloadWithoutRegisteredExtentsFetchesOnlyData) {
  TempDir dir;
  const std::string reference = dir.Path() + "/reference.raw";
  MakeImage(reference, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  ClientRun u = RunQuietly({"upload", "--quiet", reference, ImageUrl(agent, "up")});
  ASSERT_EQ(u.status, 0) << u.output;

  // What the NBD server holds as data.
  int64_t data = 0;
  for (const auto& run : DataRuns(agent, "down")) data += run.second;
  ASSERT_LT(data, 10 * kMiB);

  const std::string back = dir.Path() + "/back.raw";
  ClientRun d = RunQuietly({"download", "--verify", ImageUrl(agent, "down"), back});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(ReadFile(back), ReadFile(reference));
  // The data, and the one byte that told the image's size.
  EXPECT_EQ(TransferFigure(agent, "down", "bytes_read"), data + 1);
  EXPECT_NE(d.output.find("MiB fetched, "), std::string::npos) << d.output;
  EXPECT_NE(d.output.find(" skipped as zero\n"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("verified: " + Checksum(ReadFile(reference), 4 * kMiB) + "\n"),
            std::string::npos)
      << d.output;
  struct stat st {};
  ASSERT_EQ(::stat(back.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 10 * kMiB);

  // The JSON summary says the same.
  ClientRun j =
      RunQuietly({"download", "--json", "--verify", "--overwrite", ImageUrl(agent, "down"), back});
  ASSERT_EQ(j.status, 0) << j.output;
  const std::string summary = j.output.substr(j.output.rfind('{'));
  const boost::json::object o = boost::json::parse(summary).as_object();
  EXPECT_EQ(o.at("data_bytes").as_int64(), data);
  EXPECT_EQ(o.at("zero_bytes").as_int64(), kImageSize - data);
  EXPECT_EQ(o.at("verified_checksum").as_string(), Checksum(ReadFile(reference), 4 * kMiB));
}

}  // namespace
}  // namespace vexlin::testing
