// The management plane's routes: registration, close, lease, stop, and the session
// cache behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

// Resumes the search one character past the last match, so overlapping matches count: "aa" in
// "aaa" gives 2. The tests use it to require that something occurs exactly once, which a plain
// find could not show.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Fixes the size at 65536, the size of the pattern and memory exports that the download tests
// serve. The URI and extra go in unescaped, and a non-empty extra must bring its own leading comma
// to keep the JSON valid.
std::string Descriptor(const std::string& uri, const std::string& extra = "") {
  return "{\"direction\":\"download\",\"size\":65536,\"nbd_uri\":\"" + uri + "\"" + extra + "}";
}

// One agent takes all the bodies in turn, so a refused registration must also leave it able to
// answer the next one. The table compares whole answers; the type faults after it compare the
// fixed prefix and require some text behind it.
TEST(Control, RegistrationAcceptedAndRefused) {
  Agent agent({});
  const std::string ok = "{\"nbd_uri\":\"nbd://x\"}";
  struct Case {
    std::string name, id, body;
    long status;
    std::string answer;
  };
  // The row with id t2 lacks nbd_uri as well, so its answer shows that the ids are compared before
  // the URI is looked for. The row with size -5 gets 200 because registration accepts values of
  // the right type without judging them.
  const std::vector<Case> cases = {
      {"id from the path", "t1", ok, 200, ""},
      {"matching id", "t1", "{\"transfer_id\":\"t1\",\"nbd_uri\":\"u\"}", 200, ""},
      {"key case", "t1", "{\"Transfer_ID\":\"t1\",\"NBD_URI\":\"u\"}", 200, ""},
      {"trailing text ignored", "t1", ok + " this is not json {", 200, ""},
      {"unknown keys ignored", "t1", "{\"nbd_uri\":\"u\",\"what\":[1,{}]}", 200, ""},
      {"stored without checks", "t1",
       "{\"nbd_uri\":\"u\",\"size\":-5,\"direction\":\"sideways\",\"source_format\":\"qcow2\"}",
       200, ""},
      {"empty body", "t1", "", 400, "invalid descriptor: EOF"},
      {"null", "t1", "null", 400, "descriptor missing nbd_uri"},
      {"empty object", "t1", "{}", 400, "descriptor missing nbd_uri"},
      {"mismatch before missing uri", "t1", "{\"transfer_id\":\"t2\"}", 400,
       "descriptor transfer_id mismatch"},
      {"id is compared exactly", "t1", "{\"transfer_id\":\"T1\",\"nbd_uri\":\"u\"}", 400,
       "descriptor transfer_id mismatch"},
  };
  for (const auto& c : cases) {
    Response r = AdminPost(agent, "/internal/agent/transfers/" + c.id + "/descriptor", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Type faults carry the reader's text after the fixed prefix.
  for (const std::string body :
       {"not json", "[1]", "\"s\"", "{\"nbd_uri\":\"u\",\"size\":\"1\"}",
        "{\"nbd_uri\":\"u\",\"size\":1.5}", "{\"nbd_uri\":\"u\",\"size\":1e3}",
        "{\"nbd_uri\":\"u\",\"size\":9223372036854775808}", "{\"nbd_uri\":5}",
        "{\"nbd_uri\":\"u\",\"extents\":[1]}", "{\"nbd_uri\":\"u\"",
        "{\"nbd_uri\":\"u\",\"extents\":[{\"a\":1e400}]}"}) {
    // With start 0, rfind can match at position 0 alone, which makes it a starts-with test. Among
    // the bodies, 9223372036854775808 is 2^63, one more than a signed 64-bit size holds, and 1e3
    // is refused for its form although its value is whole.
    Response r = AdminPost(agent, "/internal/agent/transfers/t1/descriptor", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.rfind("invalid descriptor: ", 0), 0u) << body << " -> " << r.body;
    EXPECT_GT(r.body.size(), strlen("invalid descriptor: ")) << body;
  }
  // An empty transfer id is an id like any other.
  EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers//descriptor", ok).status, 200);
  // The status above shows that the empty id is accepted; this request shows that it is also found
  // again, from the gap between the two slashes.
  EXPECT_EQ(Request("GET", agent.Base() + "/ovirt-engine/api/images//extents").status, 200);
}

TEST(Control, BodyLimit) {
  Agent agent({});
  const std::string object = "{\"nbd_uri\":\"u\"}";
  // The object closes within the first 4 MiB: the rest is never read.
  std::string body = object + std::string(4194304 - object.size(), ' ') + "garbage";
  // The object is 15 bytes, so the padding is 4194289 spaces and the garbage starts at offset
  // 4194304, the first byte past the limit.
  EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/a/descriptor", body).status, 200);
  // Still open at the limit.
  body = "{\"nbd_uri\":\"u\"," + std::string(4194304, ' ') + "}";
  // The opening is 15 bytes and the spaces add 4194304, which puts the closing brace at offset
  // 4194319, beyond what the reader gets.
  Response r = AdminPost(agent, "/internal/agent/transfers/a/descriptor", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid descriptor: http: request body too large");
  // Ends inside the object within the limit: the reader's premature end.
  body = "{\"nbd_uri\":\"u\"," + std::string(4194304 - 20, ' ');
  // This body is 15 + 4194284 = 4194299 bytes, five under the limit, so the error has to come from
  // the JSON ending early and not from the size check.
  r = AdminPost(agent, "/internal/agent/transfers/a/descriptor", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body, "invalid descriptor: http: request body too large");
  EXPECT_EQ(r.body.rfind("invalid descriptor: ", 0), 0u);
  // Hostile bodies are refused at once and the agent carries on.
  for (const std::string& hostile :
       {std::string(4194304, ' '), "{\"nbd_uri\":\"u\",\"extents\":[" + std::string(100000, '['),
        std::string("\x00\x01\xff{", 4)}) {
    // The clock covers sending, parsing and the answer. The last body gives its length, 4, because
    // it starts with a NUL, at which the plain string constructor would stop and yield an empty
    // body.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/a/descriptor", hostile).status, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(AdminPost(agent, "/internal/agent/lease").status, 200);
}

// The two servers differ in content, and the first one logs its connections. Content therefore
// tells which export answered, while the log tells how often the first was dialled and whether it
// was let go.
TEST(Control, SessionCacheCloseAndReRegistration) {
  TempDir dir;
  Nbdkit first({"--filter=log", "pattern", "size=65536", "logfile=" + dir.Path() + "/a.log"});
  Nbdkit second({"memory", "size=65536"});
  // One connection per dial, so that the log counts dials.
  Agent agent({"-nbd-connections=1"});
  ASSERT_EQ(Register(agent, "t1", Descriptor(first.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/t1";
  const std::string health = agent.Base() + "/internal/agent/health";
  RequestOptions admin;
  admin.headers = {AdminHeader()};
  // Registration alone leaves the count at 0. It becomes 1 after the image requests below, so it
  // counts live sessions and not stored descriptors.
  EXPECT_NE(Request("GET", health, "", admin).body.find("\"active_transfers\":0"),
            std::string::npos);

  // Many requests, one dial.
  for (int i = 0; i < 5; ++i) {
    RequestOptions range;
    range.headers = {"Range: bytes=8-15"};
    Response r = Request("GET", image, "", range);
    // The range 8-15 includes both ends, hence 8 bytes starting at offset 8.
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.body, PatternBytes(8, 8));
  }
  EXPECT_EQ(Count(Request("GET", health, "", admin).body, "\"active_transfers\":1"), 1);
  // Registering again with the same URI keeps the live session; with another, the old
  // connection ends first and the new export serves.
  ASSERT_EQ(Register(agent, "t1", Descriptor(first.Uri())), 200);
  EXPECT_EQ(Count(Request("GET", health, "", admin).body, "\"active_transfers\":1"), 1);
  ASSERT_EQ(Register(agent, "t1", Descriptor(second.Uri())), 200);
  // The memory export starts out as zeros and the pattern export does not, so a body of zeros
  // proves that the second server answered.
  EXPECT_EQ(Request("GET", image).body, std::string(65536, '\0'));
  std::ifstream in(dir.Path() + "/a.log");
  const std::string log(std::istreambuf_iterator<char>(in), {});
  // Five range requests and a repeated registration must add up to one connect. The log is read
  // after the second export has served, by which time the first connection must have ended, so its
  // disconnect is already there.
  EXPECT_EQ(Count(log, " Connect "), 1) << log;
  EXPECT_EQ(Count(log, " Disconnect "), 1) << log;

  // Close flushes and closes the session and forgets the transfer; closing an unknown
  // id is no error.
  EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/t1/close").status, 200);
  EXPECT_EQ(AdminPost(agent, "/internal/agent/transfers/never/close").status, 200);
  EXPECT_EQ(Request("GET", image).body, "transfer descriptor not found");
  EXPECT_NE(Request("GET", health, "", admin).body.find("\"active_transfers\":0"),
            std::string::npos);
}

TEST(Control, RedialAfterAFailedRead) {
  TempDir dir;
  const std::string flag = dir.Path() + "/fail";
  // A rate of 1 fails all reads, but just while the error-file exists. Creating and removing the
  // flag thus switches the fault on and off without restarting nbdkit or registering again.
  Nbdkit nbd({"--filter=error", "pattern", "size=65536", "error-pread=EIO", "error-pread-rate=1",
              "error-file=" + flag},
             {"-t", "1"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "t1", Descriptor(nbd.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/t1";
  { std::ofstream touch(flag); }
  // The read fails before any byte went out, on a connection dialled for it: the
  // failure is the answer, with no 200 head and a short body.
  Response failed = Request("GET", image);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.curlCode, 0);
  EXPECT_THAT(failed.body, ::testing::StartsWith("nbd_aio_command_completed failed phase="));
  EXPECT_TRUE(
      agent.WaitForLog("download failed transfer=t1 offset=0 length=65536: "
                       "nbd_aio_command_completed failed phase="));
  std::remove(flag.c_str());
  // Nothing is registered in between, so this succeeds only if the failed session does not stick
  // to the transfer.
  Response again = Request("GET", image);
  EXPECT_EQ(again.curlCode, 0);
  EXPECT_EQ(again.body, PatternBytes(0, 65536));
}

TEST(Control, StopEndsTheProcessAfterAnOrderlyDisconnect) {
  // The verbose flag makes nbdkit report the client's disconnect command, which the last check
  // looks for.
  Nbdkit nbd({"pattern", "size=65536"}, {"-v"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "t1", Descriptor(nbd.Uri())), 200);
  // The download opens the NBD session. Without it the agent would have no connection to end, and
  // the disconnect could not appear.
  ASSERT_EQ(Request("GET", agent.Base() + "/ovirt-engine/api/images/t1").status, 200);
  auto start = std::chrono::steady_clock::now();
  Response r = AdminPost(agent, "/internal/agent/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A stop through the route ends with status 1, whereas a clean SIGTERM ends with 0, as the tests
  // further down check.
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  std::string log = agent.Log();
  // The 20 characters before the message fit a stamp of the form YYYY/MM/DD HH:MM:SS and a space:
  // 10 + 1 + 8 + 1. The message has to close the log.
  EXPECT_TRUE(std::regex_search(log, std::regex("[0-9:/ ]{20}http: Server closed\n$"))) << log;
  EXPECT_NE(nbd.Output().find("client sent NBD_CMD_DISC"), std::string::npos);
}

// A file that cannot be opened reads as an empty string, for which FlushedBeforeDisconnect returns
// false because it finds no marker.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when, in nbdkit's log filter's `log`, the last write was followed by a successful
// flush and then by the connection's orderly end.
bool FlushedBeforeDisconnect(const std::string& log) {
  // Searching from the end picks the last event of each kind, so a flush that came before a later
  // write does not count.
  const size_t write = log.rfind("...Write ");
  const size_t flush = log.rfind("...Flush ");
  const size_t disconnect = log.rfind(" Disconnect ");
  // The npos checks come first, so the final comparison runs with a flush that was found. It takes
  // the 8 characters before that line's end, the length of "return=0", so a flush line that ends
  // in any other way is not a success.
  return write != std::string::npos && flush != std::string::npos &&
         disconnect != std::string::npos && write < flush && flush < disconnect &&
         log.compare(log.find('\n', flush) - 8, 8, "return=0") == 0;
}

TEST(Control, StopFlushesWhatWasWrittenBeforeItDisconnects) {
  TempDir dir;
  const std::string nbdLog = dir.Path() + "/nbd.log";
  Nbdkit nbd({"--filter=log", "memory", "size=1M", "logfile=" + nbdLog});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 1 << 20, nbd.Uri())), 200);
  // Just 4096 of the 1048576 bytes are written, so the stop meets an upload that is unfinished but
  // holds data to flush.
  ASSERT_EQ(
      Request("PUT", agent.Base() + "/ovirt-engine/api/images/u", std::string(4096, 'x')).status,
      200);
  EXPECT_EQ(AdminPost(agent, "/internal/agent/stop").status, 200);
  // The flush and the disconnect may still be under way when the stop call answers, so the log is
  // read after the process has ended.
  EXPECT_EQ(agent.Wait(), 1);
  const std::string log = ReadAll(nbdLog);
  EXPECT_TRUE(FlushedBeforeDisconnect(log)) << log;
}

TEST(Control, SigtermLetsRequestsEndThenCommitsEverySession) {
  TempDir dir;
  const std::string nbdLog = dir.Path() + "/nbd.log";
  Nbdkit nbd({"--filter=log", "memory", "size=8M", "logfile=" + nbdLog});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 8 << 20, nbd.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/u";
  // This finished request gives the transfer a session before the signal comes.
  ASSERT_EQ(Request("PUT", image, std::string(4096, 'x')).status, 200);

  // An upload is half sent when the signal comes: it may end, no new client may start.
  const std::string body = PatternBytes(0, 2 << 20);
  RequestOptions at1M;
  // The range holds 3145727 - 1048576 + 1 = 2097152 bytes, exactly the 2 << 20 of the body.
  at1M.headers = {"Content-Range: bytes 1048576-3145727/8388608"};
  Response upload = StagedPut(image, body,
                              {{1 << 20,
                                [&] {
                                  ::kill(agent.Pid(), SIGTERM);
                                  // The log line proves that the agent has taken the signal.
                                  // Without this wait the request below could connect before the
                                  // agent stops accepting, and the test would fail by chance.
                                  EXPECT_TRUE(agent.WaitForLog("received SIGTERM: stopping"));
                                  // Request uses a connection of its own, so it does not disturb
                                  // the upload paused around it. A non-zero curl code means that
                                  // no complete HTTP exchange took place.
                                  EXPECT_NE(Request("GET", image).curlCode, 0)
                                      << "a new connection was accepted";
                                }}},
                              at1M);
  EXPECT_EQ(upload.status, 200) << upload.body << " curl " << upload.curlCode << "\n"
                                << agent.Log();
  // Status 0 needs both the upload to finish and the commits to succeed; the next test covers a
  // failed commit.
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Log();
  EXPECT_NE(log.find("close transfer u: committed"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("[0-9:/ ]{20}stopped\n$"))) << log;
  const std::string served = ReadAll(nbdLog);
  EXPECT_TRUE(FlushedBeforeDisconnect(served)) << served;
}

TEST(Control, SigtermAfterAFailedCommitExitsWithStatusOne) {
  // The transfer's flush fails once its switch file exists: its commit at the stop fails.
  TempDir dir;
  const std::string broken = dir.Path() + "/broken";
  // The flush script succeeds while the switch file is missing, as test fails and the script falls
  // through to exit 0. Once the file exists it writes an EIO message and exits 1. Writes are read
  // and thrown away.
  Nbdkit nbd({"eval", "get_size=echo 1048576",
              "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none", "can_write=exit 0",
              "pwrite=cat >/dev/null", "can_flush=exit 0",
              "flush=test -e " + broken + " && { echo 'EIO switched off' >&2; exit 1; }; exit 0"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 1 << 20, nbd.Uri())), 200);
  // The upload has to succeed before the switch file is made, so that the commit at the stop is
  // the step that fails.
  ASSERT_EQ(
      Request("PUT", agent.Base() + "/ovirt-engine/api/images/u", std::string(4096, 'x')).status,
      200);
  { std::ofstream touch(broken); }
  ::kill(agent.Pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(), 1);
  const std::string log = agent.Log();
  EXPECT_THAT(log, ::testing::HasSubstr("close transfer u: flush failed: nbd_flush failed: "));
  EXPECT_TRUE(std::regex_search(log, std::regex("stopped; a transfer's commit failed\n$"))) << log;
}

TEST(Control, ASecondSignalEndsTheProcessAtOnce) {
  Nbdkit nbd({"memory", "size=8M"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 8 << 20, nbd.Uri())), 200);
  // The value stays -1 if the stop in the body is never reached, and Wait also returns -1 on a
  // time-out, so either case fails the final check.
  int status = -1;
  StagedPut(agent.Base() + "/ovirt-engine/api/images/u", PatternBytes(0, 2 << 20),
            {{1 << 20, [&] {
                ::kill(agent.Pid(), SIGTERM);
                // A second SIGTERM sent while the first is still pending would merge with it.
                // Waiting for the log line makes sure that the agent sees two.
                EXPECT_TRUE(agent.WaitForLog("received SIGTERM: stopping"));
                ::kill(agent.Pid(), SIGTERM);
                // The upload is still paused inside this callback, so an orderly stop cannot
                // complete by finishing it. An end within 2 seconds must come from the second
                // signal.
                status = agent.Wait(std::chrono::seconds(2));
              }}});
  // SIGTERM is 15, so this is 143. Wait reports that number for a process killed by the signal as
  // well as for one that exits with 143 itself.
  EXPECT_EQ(status, 128 + SIGTERM);
}

}  // namespace
}  // namespace vexlin::testing
