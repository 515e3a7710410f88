// vexlin-transfer against the real agent: images made with qemu-img go up and come
// back byte for byte, only their data travels, and the agent's refusals reach the user
// as one line with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>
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
// Not a multiple of the 8 MiB piece, so the last data piece is short.
constexpr int64_t kImageSize = 21 * kMiB + 1536;

// A command line run by sh: the client with its standard streams redirected.
ClientRun Shell(const std::string& command) {
  ClientRun r;
  r.status = vexlin::testing::Run({"sh", "-c", command}, &r.output);
  return r;
}

// Data at the start, a run across the first piece boundary at an odd offset, and the
// image's last bytes; holes between.
std::vector<DataRun> SparseRuns() {
  return {{0, SeededBytes(65536, 1)},
          {5 * kMiB + 512, SeededBytes(8 * kMiB + 1000, 2)},
          {kImageSize - 1536, SeededBytes(1536, 3)}};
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
    EXPECT_NE(u.output.find("verified: sha256-blocks:"), std::string::npos) << u.output;
    // Only the data travelled: what qemu reports as data (qcow2 in whole clusters).
    EXPECT_EQ(TransferFigure(agent, "up", "bytes_written"), DataBytes(source));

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
  EXPECT_NE(d.output.find(": 3.0 MiB fetched, 1.0 MiB skipped as zero"), std::string::npos)
      << d.output;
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
  EXPECT_NE(d.output.find("verified: sha256-blocks:"), std::string::npos) << d.output;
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
  // A qcow2 image whose backing file has gone.
  const std::string base = dir.Path() + "/base.qcow2";
  const std::string missingBase = dir.Path() + "/overlay.qcow2";
  MakeImage(base, "qcow2", kImageSize, {});
  ASSERT_EQ(vexlin::testing::Run({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b",
                                  base, missingBase}),
            0);
  ::unlink(base.c_str());
  // An encrypted image, and one that another qemu holds open for writing.
  const std::string encrypted = dir.Path() + "/encrypted.qcow2";
  // A short key derivation: the default spends seconds on it. qemu-img times its key
  // derivation first, and gives up now and then ("Unable to get accurate CPU usage")
  // when a round takes less than its clock shows: a few tries.
  std::string made;
  int created = -1;
  for (int i = 0; i < 5 && created != 0; ++i) {
    created = vexlin::testing::Run(
        {"qemu-img", "create", "-q", "-f", "qcow2", "--object", "secret,id=s0,data=abc", "-o",
         "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10", encrypted,
         std::to_string(kImageSize)},
        &made);
  }
  ASSERT_EQ(created, 0) << made;
  const std::string locked = dir.Path() + "/locked.qcow2";
  MakeImage(locked, "qcow2", kImageSize, {});
  const std::string lockSocket = dir.Path() + "/lock.sock";
  const pid_t holder = Spawn({"qemu-nbd", "-k", lockSocket, "-f", "qcow2", locked}, "");
  ASSERT_TRUE(WaitFor([&] {
    struct stat st {};
    return ::stat(lockSocket.c_str(), &st) == 0;
  }));
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  // https to the plain agent.
  std::string tlsUrl = ImageUrl(agent, "down");
  tlsUrl.replace(0, 4, "https");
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
      // A file an option names is looked for before the agent is asked.
      {{"download", "--ca-file", dir.Path() + "/none.pem", ImageUrl(agent, "down"), target},
       2,
       "invalid value \"" + dir.Path() + "/none.pem\" for --ca-file: no such file or directory"},
      // A path that is no image URL: the router's 404, with the form it should have.
      {{"download", agent.Base() + "/ovirt-engine/api/image/down", target},
       1,
       "GET " + agent.Base() +
           "/ovirt-engine/api/image/down bytes 0-0: 404 page not found: " + agent.Base() +
           "/ovirt-engine/api/image/down is not the image URL of a vexlin agent, "
           "which reads " +
           agent.Base() + "/ovirt-engine/api/images/TRANSFER-ID"},
      {{"download", "--insecure", tlsUrl, target},
       1,
       "GET " + tlsUrl + " bytes 0-0: "},  // OpenSSL's words, then the hint below
      {{"upload", missingBase, ImageUrl(agent, "up")},
       1,
       "cannot open " + missingBase + ": Failed to blk_new_open '" + missingBase +
           "': Could not open backing file: Could not open '" + dir.Path() +
           "/base.qcow2': No such file or directory (nothing was sent)"},
      {{"upload", encrypted, ImageUrl(agent, "up")},
       1,
       encrypted + " is an encrypted qcow2 image: vexlin-transfer cannot give qemu-nbd its "
                   "secret; convert it to an unencrypted image first (nothing was sent)"},
      {{"upload", locked, ImageUrl(agent, "up")},
       1,
       "cannot read " + locked + ": Could not open '" + locked +
           "': Failed to get shared \"write\" lock; Is another process using the image [" + locked +
           "]? (nothing was sent)"},
  };
  for (const Case& c : cases) {
    ClientRun r = RunClient(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    // The warning that --insecure gives comes first.
    std::string line = r.output;
    if (line.starts_with("vexlin-transfer: --insecure: ")) line.erase(0, line.find('\n') + 1);
    if (c.says.ends_with(": ")) {
      EXPECT_EQ(line.find("vexlin-transfer: " + c.says), 0u) << r.output;
      EXPECT_NE(line.find(": the agent serves plain HTTP; use an http:// URL\n"), std::string::npos)
          << r.output;
      continue;
    }
    EXPECT_EQ(line.find("vexlin-transfer: " + c.says + "\n"), 0u) << r.output;
  }
  Stop(holder);
  EXPECT_EQ(TransferFigure(agent, "up", "bytes_written"), 0);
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

TEST(Transfer, ALastingCauseIsNotTriedAgain) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"--filter=error", "memory", "size=" + std::to_string(kImageSize),
              "error-pwrite=ENOSPC", "error-pwrite-rate=1"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ClientRun r = RunClient({"upload", "--quiet", "--connections=1", source, ImageUrl(agent, "up")});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("o space left on device"), std::string::npos) << r.output;
  // One PUT, which the agent wrote twice itself.
  const std::string log = agent.Log();
  size_t failures = 0;
  for (size_t at = 0; (at = log.find("upload failed ", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 2u) << log;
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
  // The download's disk holds data throughout: an empty one would be all holes, which
  // the client skips.
  Nbdkit full({"--filter=delay", "pattern", "size=" + std::to_string(size), "delay-read=500ms"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", size, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", size, full.Uri())), 200);
  const std::string target = dir.Path() + "/target.raw";
  struct Case {
    std::string command;
    int signal;
    int status;
    std::string says;        // the last line begins so
    std::string ends;        // and ends so
    bool overwrite = false;  // a download over a file that is there
  };
  const Case cases[] = {
      {"download", SIGINT, 130,
       "vexlin-transfer: interrupted by SIGINT (the incomplete " + target + " was removed)", ""},
      // --overwrite writes beside the old file: the interrupt leaves it as it was.
      {"download", SIGINT, 130,
       "vexlin-transfer: interrupted by SIGINT (" + target + " is unchanged)", "", true},
      {"download", SIGTERM, 1,
       "vexlin-transfer: interrupted by SIGTERM (the incomplete " + target + " was removed)", ""},
      {"upload", SIGINT, 130, "vexlin-transfer: interrupted by SIGINT (the image is incomplete: ",
       " of 64.0 MiB done, not flushed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const bool upload = c.command == "upload";
    const std::string log = dir.Path() + "/" + c.command + std::to_string(c.signal) +
                            (c.overwrite ? "-overwrite" : "") + ".log";
    std::vector<std::string> args = {VEXLIN_TRANSFER_BINARY, c.command, "--connections=1",
                                     "--progress-interval=0.05"};
    if (upload) {
      args.insert(args.end(), {source, ImageUrl(agent, "up")});
    } else {
      if (c.overwrite) {
        MakeImage(target, "raw", 0, {{0, "the old file"}});
        args.push_back("--overwrite");
      }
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
    if (c.overwrite) {
      EXPECT_EQ(ReadFile(target), "the old file");
      ::unlink(target.c_str());
    } else if (!upload) {
      EXPECT_NE(::stat(target.c_str(), &st), 0) << "an interrupted download left it";
      ::unlink(target.c_str());  // the next case's download starts afresh either way
    }
    EXPECT_EQ(vexlin::testing::Run({"sh", "-c", "ls " + dir.Path() + " | grep -q vexlin-"}), 1)
        << "a file written beside the target stayed";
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

// The format qemu-img info reports for `path`.
std::string FormatOf(const std::string& path) {
  std::string out;
  if (vexlin::testing::Run({"qemu-img", "info", "--output=json", path}, &out) != 0)
    return "(" + out + ")";
  return std::string(boost::json::parse(out).as_object().at("format").as_string());
}

TEST(Transfer, ImagesInQemusOtherFormatsRoundTrip) {
  struct Case {
    std::string format;
    std::vector<std::string> downloadAs;  // the download's format options
  };
  const Case cases[] = {
      {"vmdk", {"--format", "vmdk"}},
      {"vhdx", {"--format", "vhdx"}},
      {"qcow2-compressed", {"--format", "qcow2", "--compress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const std::string reference = dir.Path() + "/reference.raw";
    const std::string source = dir.Path() + "/source." + c.format;
    const std::string back = dir.Path() + "/back." + c.format;
    // Runs that compress well for the compressed image; random ones for the others.
    const std::vector<DataRun> runs = c.format == "qcow2-compressed"
                                          ? std::vector<DataRun>{{kMiB, PatternBytes(0, 4 * kMiB)}}
                                          : SparseRuns();
    MakeImage(reference, "raw", kImageSize, runs);
    if (c.format == "qcow2-compressed") {
      ASSERT_EQ(vexlin::testing::Run(
                    {"qemu-img", "convert", "-c", "-f", "raw", "-O", "qcow2", reference, source}),
                0);
    } else {
      MakeImage(source, c.format, kImageSize, runs);
    }
    Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
    Agent agent({});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
    ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
    ClientRun u = RunClient({"upload", "--quiet", "--verify", "--read-url", ImageUrl(agent, "down"),
                             source, ImageUrl(agent, "up")});
    ASSERT_EQ(u.status, 0) << u.output;
    std::vector<std::string> down = {"download", "--quiet", "--verify"};
    down.insert(down.end(), c.downloadAs.begin(), c.downloadAs.end());
    down.insert(down.end(), {ImageUrl(agent, "down"), back});
    ClientRun d = RunClient(down);
    ASSERT_EQ(d.status, 0) << d.output;
    std::string why;
    EXPECT_TRUE(SameContent(reference, back, &why)) << why;
    EXPECT_EQ(FormatOf(back), c.format == "qcow2-compressed" ? "qcow2" : c.format);
    if (c.format == "qcow2-compressed") {
      // The pattern's 4 MiB compress to far less.
      struct stat st {};
      ASSERT_EQ(::stat(back.c_str(), &st), 0);
      EXPECT_LT(st.st_size, 2 * kMiB);
      EXPECT_NE(::stat((back + ".vexlin-part").c_str(), &st), 0) << "the staging file is left";
    }
  }
}

TEST(Transfer, AContainerIsNotUploadedAsTheDisk) {
  TempDir dir;
  const std::string vmdk = dir.Path() + "/disk.vmdk";
  MakeImage(vmdk, "vmdk", kImageSize, SparseRuns());
  const std::string gz = dir.Path() + "/disk.raw.gz";
  ASSERT_EQ(vexlin::testing::Run({"sh", "-c", "head -c 1048576 /dev/urandom | gzip -1 > " + gz}),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(vmdk.c_str(), &st), 0);
  const int64_t vmdkSize = st.st_size;
  ASSERT_EQ(::stat(gz.c_str(), &st), 0);
  const int64_t gzSize = st.st_size;
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({});
  // Transfers of the files' own sizes: a raw reading of either would fit.
  ASSERT_EQ(Register(agent, "vmdk", TransferJSON("upload", vmdkSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "gz", TransferJSON("upload", gzSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "back", TransferJSON("download", vmdkSize, nbd.Uri())), 200);

  // A vmdk taken for raw: qemu reads it as vmdk, whose disk is another size.
  ClientRun v = RunClient({"upload", vmdk, ImageUrl(agent, "vmdk")});
  EXPECT_EQ(v.status, 1) << v.output;
  EXPECT_EQ(v.output, "vexlin-transfer: " + vmdk + " is " + std::to_string(kImageSize) +
                          " bytes (vmdk), the transfer's image " + std::to_string(vmdkSize) +
                          " bytes (nothing was sent)\n");
  ClientRun g = RunClient({"upload", gz, ImageUrl(agent, "gz")});
  EXPECT_EQ(g.status, 1) << g.output;
  EXPECT_EQ(g.output, "vexlin-transfer: " + gz +
                          " looks like a gzip stream, not a disk image, and qemu reads it only as "
                          "raw bytes: unpack it first, or give --format raw to send its bytes as "
                          "they are (nothing was sent)\n");
  EXPECT_EQ(TransferFigure(agent, "vmdk", "bytes_written"), 0);
  EXPECT_EQ(TransferFigure(agent, "gz", "bytes_written"), 0);

  // --format raw sends the file's bytes as they are.
  ClientRun raw =
      RunClient({"upload", "--quiet", "--format", "raw", vmdk, ImageUrl(agent, "vmdk")});
  ASSERT_EQ(raw.status, 0) << raw.output;
  const std::string back = dir.Path() + "/back.bin";
  ClientRun d = RunClient({"download", "--quiet", ImageUrl(agent, "back"), back});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(ReadFile(back), ReadFile(vmdk));
}

TEST(Transfer, SizesThatAreNotWholeSectors) {
  constexpr int64_t kOdd = 1000001;
  TempDir dir;
  const std::string source = dir.Path() + "/odd.raw";
  MakeImage(source, "raw", kOdd, {{0, SeededBytes(4096, 7)}, {kOdd - 1001, SeededBytes(1001, 8)}});
  Nbdkit nbd({"memory", "size=" + std::to_string(kOdd)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kOdd, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kOdd, nbd.Uri())), 200);
  ClientRun u = RunClient({"upload", "--quiet", "--verify", "--read-url", ImageUrl(agent, "down"),
                           source, ImageUrl(agent, "up")});
  ASSERT_EQ(u.status, 0) << u.output;
  const std::string back = dir.Path() + "/back.raw";
  ClientRun d = RunClient({"download", "--verify", ImageUrl(agent, "down"), back});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_NE(d.output.find("verified: sha256-blocks:"), std::string::npos) << d.output;
  EXPECT_EQ(ReadFile(back), ReadFile(source));

  // qcow2 counts whole sectors: refused before anything is written.
  const std::string qcow2 = dir.Path() + "/back.qcow2";
  ClientRun q = RunClient({"download", "--format", "qcow2", ImageUrl(agent, "down"), qcow2});
  EXPECT_EQ(q.status, 1) << q.output;
  EXPECT_EQ(q.output, "vexlin-transfer: " + qcow2 +
                          ": a qcow2 image holds whole 512-byte sectors, and the transfer's image "
                          "is 1000001 bytes: download it as raw (nothing was written)\n");
  struct stat st {};
  EXPECT_NE(::stat(qcow2.c_str(), &st), 0);
}

TEST(Transfer, TheRuntimeCertificateCanBeChecked) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.raw";
  MakeImage(source, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({"-plain-http=false"});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  const std::string fingerprint = LoggedFingerprint(agent);
  ASSERT_EQ(fingerprint.size(), 95u) << agent.Log();
  // The certificate as a user fetches it.
  const std::string pem = dir.Path() + "/agent.pem";
  ASSERT_EQ(
      vexlin::testing::Run({"sh", "-c",
                            "openssl s_client -connect 127.0.0.1:" + std::to_string(agent.Port()) +
                                " </dev/null 2>/dev/null | openssl x509 > " + pem}),
      0);
  std::string other = fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  std::string localhost = ImageUrl(agent, "up");
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::vector<std::string> trust;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {{"--pin-sha256", fingerprint}, ImageUrl(agent, "up"), 0},
      {{"--pin-sha256", fingerprint, "--http2"}, localhost, 0},
      {{"--ca-file", pem}, ImageUrl(agent, "up"), 0},
      {{"--ca-file", pem, "--http2"}, localhost, 0},
      {{"--pin-sha256", other}, ImageUrl(agent, "up"), 1},
      {{}, ImageUrl(agent, "up"), 1},  // the system's store does not know it
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"upload", "--quiet"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    args.insert(args.end(), {source, c.url});
    SCOPED_TRACE(args[3] + " " + c.url);
    ClientRun r = RunClient(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.status == 0) {
      EXPECT_EQ(r.output, "");
    }
  }
  ClientRun wrong = RunClient({"upload", "--pin-sha256", other, source, ImageUrl(agent, "up")});
  EXPECT_EQ(wrong.output, "vexlin-transfer: GET " + ImageUrl(agent, "up") +
                              "/extents: the agent's certificate has sha256=" + fingerprint +
                              ", not the pinned " + other + " (nothing was sent)\n");
}

TEST(Transfer, AFirstGetCutShortIsRetried) {
  // nbdkit on a socket of the test's own, so that a new one takes its place: the agent's
  // cached connection to the first is dead when the second download starts.
  TempDir dir;
  const std::string socket = dir.Path() + "/nbd.sock";
  const auto start = [&] {
    const pid_t pid = Spawn(
        {"nbdkit", "-f", "-t", "1", "-U", socket, "pattern", "size=" + std::to_string(kImageSize)},
        dir.Path() + "/nbdkit.log");
    EXPECT_TRUE(WaitFor([&] {
      struct stat st {};
      return ::stat(socket.c_str(), &st) == 0;
    }));
    return pid;
  };
  pid_t nbdkit = start();
  Agent agent({});
  ASSERT_EQ(Register(agent, "down",
                     TransferJSON("download", kImageSize, "nbd+unix:///?socket=" + socket)),
            200);
  const std::string first = dir.Path() + "/first.raw", second = dir.Path() + "/second.raw";
  ClientRun a =
      RunClient({"download", "--quiet", "--connections=1", ImageUrl(agent, "down"), first});
  ASSERT_EQ(a.status, 0) << a.output;
  Stop(nbdkit);
  ::unlink(socket.c_str());
  nbdkit = start();
  ClientRun b =
      RunClient({"download", "--quiet", "--connections=1", ImageUrl(agent, "down"), second});
  EXPECT_EQ(b.status, 0) << b.output << agent.Log();
  EXPECT_EQ(ReadFile(second), PatternBytes(0, kImageSize));
  Stop(nbdkit);
}

TEST(Transfer, UploadsTurnBlocksOfZerosIntoZeroRequests) {
  // Images qemu reports as data throughout: a preallocated raw and a fixed vhdx, 32 MiB
  // holding 1 MiB of data at 1 MiB. Only that travels; the rest goes as PATCH zero,
  // which the NBD server sees as zero requests, unless detection is turned off.
  constexpr int64_t kSize = 32 * kMiB;
  struct Case {
    std::string format;
    std::vector<std::string> create;  // qemu-img create options
    bool detect;
  };
  const Case cases[] = {
      {"raw", {"-o", "preallocation=full"}, true},
      {"vhdx", {"-o", "subformat=fixed"}, true},
      {"raw", {"-o", "preallocation=full"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.detect ? "" : " --no-detect-zeroes"));
    TempDir dir;
    const std::string source = dir.Path() + "/source." + c.format;
    std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", c.format};
    create.insert(create.end(), c.create.begin(), c.create.end());
    create.insert(create.end(), {source, std::to_string(kSize)});
    ASSERT_EQ(vexlin::testing::Run(create), 0);
    ASSERT_EQ(vexlin::testing::Run({"qemu-io", "-f", c.format, "-c", "write -P 7 1M 1M", source}),
              0);
    const std::string nbdLog = dir.Path() + "/nbd.log";
    Nbdkit nbd({"--filter=log", "memory", "size=" + std::to_string(kSize), "logfile=" + nbdLog});
    Agent agent({});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kSize, nbd.Uri())), 200);
    std::vector<std::string> args = {"upload", "--json", source, ImageUrl(agent, "up")};
    if (!c.detect) args.insert(args.begin() + 1, "--no-detect-zeroes");
    ClientRun u = RunClient(args);
    ASSERT_EQ(u.status, 0) << u.output;
    const boost::json::object summary =
        boost::json::parse(u.output.substr(u.output.rfind("{\"command\""))).as_object();
    const int64_t data = c.detect ? kMiB : kSize;
    EXPECT_EQ(TransferFigure(agent, "up", "bytes_written"), data);
    EXPECT_EQ(summary.at("data_bytes").to_number<int64_t>(), data);
    EXPECT_EQ(summary.at("zero_bytes").to_number<int64_t>(), kSize - data);
    const std::string log = ReadFile(nbdLog);
    EXPECT_EQ(log.find(" Zero ") != std::string::npos, c.detect) << log;
    std::string why;
    EXPECT_TRUE(SameContent(source, nbd.Uri(), &why)) << why;
  }
}

TEST(Transfer, AHungAgentFailsAfterTheTimeout) {
  // A listener that never accepts: the request goes out and no byte comes back. The
  // stall is not waited out twice.
  int port = 0;
  const int fd = ListenLoopback(8, &port);
  ASSERT_GE(fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ovirt-engine/api/images/t";
  ClientRun r = RunClient({"info", "--timeout", "1", url});
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("the last 1 seconds"), std::string::npos) << r.output;
  ClientRun bad = RunClient({"info", "--timeout", "0", url});
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_NE(bad.output.find("invalid value \"0\" for --timeout: want 1 to 86400 seconds"),
            std::string::npos)
      << bad.output;
}

TEST(Transfer, TargetsAndSourcesThatAreNotNewFiles) {
  // An existing file replaced only once the new one is whole, standard output and
  // /dev/null as streams, and standard input as a raw source of --size bytes.
  TempDir dir;
  const std::string reference = dir.Path() + "/reference.raw";
  MakeImage(reference, "raw", kImageSize, SparseRuns());
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  // Registered larger than its export: the reads past the export's end fail, after the
  // target was made.
  Nbdkit half({"pattern", "size=" + std::to_string(kImageSize / 2)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "bad", TransferJSON("download", kImageSize, half.Uri())), 200);
  const std::string client = VEXLIN_TRANSFER_BINARY;
  ClientRun up = Shell(client + " upload --quiet --size " + std::to_string(kImageSize) + " - " +
                       ImageUrl(agent, "up") + " < " + reference);
  ASSERT_EQ(up.status, 0) << up.output;
  const std::string target = dir.Path() + "/target.raw";
  const auto old = [&] { MakeImage(target, "raw", 0, {{0, "the old file"}}); };
  struct Case {
    const char* name;
    std::string command;  // run by sh
    int status;
    std::string says;  // in the output, "" for nothing in particular
    std::string file;  // what `target` holds afterwards
  };
  const std::string down = ImageUrl(agent, "down");
  const Case cases[] = {
      {"overwrite", client + " download --quiet --overwrite " + down + " " + target, 0, "",
       ReadFile(reference)},
      {"overwrite that fails",
       client + " download --quiet --overwrite " + ImageUrl(agent, "bad") + " " + target, 1,
       "(" + target + " is unchanged)", "the old file"},
      {"standard output", client + " download --connections 3 " + down + " - > " + target, 0,
       "downloaded 21.0 MiB", ReadFile(reference)},
      {"/dev/null", client + " download --quiet " + down + " /dev/null", 0, "", "the old file"},
      {"standard output, not qcow2", client + " download --format qcow2 " + down + " -", 2,
       "standard output carries raw bytes: --format qcow2 does not apply", "the old file"},
      {"standard input without --size", client + " upload - " + ImageUrl(agent, "up"), 2,
       "an upload from standard input needs --size", "the old file"},
      {"standard input too short",
       "head -c 1000 " + reference + " | " + client + " upload --quiet --size " +
           std::to_string(kImageSize) + " - " + ImageUrl(agent, "up"),
       1, "cannot read standard input: it ended after 1000 bytes, short of --size", "the old file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old();
    ClientRun r = Shell(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (!c.says.empty()) {
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(ReadFile(target), c.file);
    EXPECT_EQ(vexlin::testing::Run({"sh", "-c", "ls " + dir.Path() + " | grep -q vexlin-"}), 1)
        << "a file written beside the target stayed";
  }
}

TEST(Transfer, ABlockDeviceIsWrittenInPlace) {
  // A loop device over a file of 0xff bytes, larger than the image: the image's data
  // and its zeros are written (a hole would show the old bytes), the rest stays.
  TempDir dir;
  const std::string reference = dir.Path() + "/reference.raw";
  MakeImage(reference, "raw", kImageSize, SparseRuns());
  const std::string backing = dir.Path() + "/device.img";
  const int64_t deviceSize = kImageSize + 8 * kMiB - 1536;
  MakeImage(backing, "raw", 0, {{0, std::string(static_cast<size_t>(deviceSize), '\xff')}});
  std::string device;
  if (vexlin::testing::Run({"losetup", "-f", "--show", backing}, &device) != 0) {
    GTEST_SKIP() << "no loop device here: " << device;
  }
  device.erase(device.find_last_not_of("\n") + 1);
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  {
    Agent agent({});
    ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
    ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri())), 200);
    ClientRun up = RunClient({"upload", "--quiet", reference, ImageUrl(agent, "up")});
    ASSERT_EQ(up.status, 0) << up.output;
    ClientRun refused = RunClient({"download", "--quiet", ImageUrl(agent, "down"), device});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find(device + " exists: give --overwrite to replace it"),
              std::string::npos)
        << refused.output;
    ClientRun d =
        RunClient({"download", "--quiet", "--overwrite", ImageUrl(agent, "down"), device});
    EXPECT_EQ(d.status, 0) << d.output;
  }
  ASSERT_EQ(vexlin::testing::Run({"losetup", "-d", device}), 0);
  EXPECT_EQ(ReadFile(backing), ReadFile(reference) + std::string(8 * kMiB - 1536, '\xff'));
}

TEST(Transfer, ScriptsReadJson) {
  TempDir dir;
  const std::string source = dir.Path() + "/source.qcow2";
  MakeImage(source, "qcow2", kImageSize, SparseRuns());
  Nbdkit nbd({"memory", "size=" + std::to_string(kImageSize)});
  Agent agent({});
  ASSERT_EQ(Register(agent, "up", TransferJSON("upload", kImageSize, nbd.Uri())), 200);
  const std::string extents = R"(,"extents":[{"start":0,"length":1048576,"zero":false},)"
                              R"({"start":1048576,"length":)" +
                              std::to_string(kImageSize - kMiB) + R"(,"zero":true}])";
  ASSERT_EQ(Register(agent, "down", TransferJSON("download", kImageSize, nbd.Uri(), extents)), 200);

  ClientRun u =
      RunClient({"upload", "--json", "--progress-interval=0.01", source, ImageUrl(agent, "up")});
  ASSERT_EQ(u.status, 0) << u.output;
  // Standard output holds the summary, standard error the progress events: both JSON.
  std::vector<boost::json::object> objects;
  std::istringstream in(u.output);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    objects.push_back(v.as_object());
  }
  ASSERT_FALSE(objects.empty());
  const boost::json::object& summary = objects.back();
  EXPECT_EQ(summary.at("command"), "upload");
  EXPECT_EQ(summary.at("ok"), true);
  EXPECT_EQ(summary.at("format"), "qcow2");
  EXPECT_EQ(summary.at("size").as_int64(), kImageSize);
  EXPECT_EQ(summary.at("data_bytes").as_int64() + summary.at("zero_bytes").as_int64(), kImageSize);
  for (size_t i = 0; i + 1 < objects.size(); ++i) EXPECT_EQ(objects[i].at("event"), "progress");

  struct Case {
    std::string id, direction;
    int64_t data;
  };
  for (const Case& c : {Case{"up", "upload", kImageSize}, Case{"down", "download", kMiB}}) {
    ClientRun i = RunClient({"info", "--json", ImageUrl(agent, c.id)});
    ASSERT_EQ(i.status, 0) << i.output;
    const boost::json::object o = boost::json::parse(i.output).as_object();
    EXPECT_EQ(o.at("direction").as_string(), c.direction);
    EXPECT_EQ(o.at("size").as_int64(), kImageSize);
    EXPECT_EQ(o.at("data_bytes").as_int64(), c.data);
    EXPECT_EQ(o.at("zero_bytes").as_int64(), kImageSize - c.data);
    // Both transfers lead to the one export, whose allocation is the upload's data.
    EXPECT_EQ(o.at("allocated_data_bytes").as_int64() + o.at("allocated_zero_bytes").as_int64(),
              kImageSize);
    EXPECT_GT(o.at("allocated_data_bytes").as_int64(), 0);
    EXPECT_LT(o.at("allocated_data_bytes").as_int64(), kImageSize);
    ClientRun text = RunClient({"info", ImageUrl(agent, c.id)});
    const int64_t allocated = o.at("allocated_data_bytes").as_int64();
    // Each figure on a line that names it: what was registered, and what the image holds.
    size_t at = 0;
    for (const std::string& want :
         {"direction:        " + c.direction + "\n",
          "size:             " + std::to_string(kImageSize) + " bytes (21.0 MiB)\n",
          "registered data:  " + std::to_string(c.data) + " bytes (",
          "registered zero:  " + std::to_string(kImageSize - c.data) + " bytes (",
          std::string("registered runs:  ") + (c.id == "up" ? "1" : "2") + "\n",
          "allocated data:   " + std::to_string(allocated) + " bytes (",
          "allocated zero:   " + std::to_string(kImageSize - allocated) + " bytes ("}) {
      const size_t found = text.output.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << " in\n" << text.output;
      if (found != std::string::npos) at = found + want.size();
    }
  }
  ClientRun failed = RunClient({"info", "--json", ImageUrl(agent, "nope")});
  EXPECT_EQ(failed.status, 1);
  const std::string json = failed.output.substr(0, failed.output.find('\n'));
  const boost::json::object o = boost::json::parse(json).as_object();
  EXPECT_EQ(o.at("ok"), false);
  EXPECT_EQ(o.at("error").as_string(),
            "GET " + ImageUrl(agent, "nope") + " bytes 0-0: 404 transfer descriptor not found");
  ClientRun version = RunClient({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.output.starts_with("vexlin-transfer ")) << version.output;
}

}  // namespace
}  // namespace vexlin::testing
