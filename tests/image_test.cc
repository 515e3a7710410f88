// What transfer clients use: options, download by range, upload at an offset, patch
// and extents, over HTTP/1.1 and HTTP/2.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

// Takes the header list by value and moves it in, so a test can pass a braced list in the call, or
// an empty one when only the protocol matters.
RequestOptions With(std::vector<std::string> headers, bool http2 = false) {
  RequestOptions o;
  o.headers = std::move(headers);
  o.http2 = http2;
  return o;
}

// Nothing is registered before the request, so the 200 shows that OPTIONS answers without looking
// the id up.
TEST(Image, OptionsForAnyId) {
  Agent agent({});
  Response r = Request("OPTIONS", agent.Base() + "/ovirt-engine/api/images/never-registered");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Allow"), "GET, PUT, PATCH, OPTIONS");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.body, "");
}

// Walks one table of Range headers over both protocols, then checks that direction and id are
// enforced. The pattern disk's content depends on the offset, so bytes taken from the wrong place
// fail the comparison even when their count is right.
TEST(Image, DownloadRanges) {
  Nbdkit nbd({"pattern", "size=100"});
  Agent agent({});
  // The capital D is deliberate: the direction is accepted in either case, while ids are not, as
  // the last request for "D" shows.
  ASSERT_EQ(Register(agent, "d", TransferJSON("Download", 100, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 100, nbd.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/d";
  struct Case {
    std::string range;
    long status;
    std::string contentRange;
    int64_t start, length;
  };
  // An end past the image is clamped: 90-500 of 100 bytes gives 90-99, length 10. A start equal to
  // the size has no byte to give and is a 416, as are a suffix range, two ranges, a capitalised
  // unit and an end before the start. Spaces and a plus sign around the numbers are tolerated.
  const Case cases[] = {
      {"", 200, "", 0, 100},
      {"bytes=0-", 206, "bytes 0-99/100", 0, 100},
      {"bytes=10-19", 206, "bytes 10-19/100", 10, 10},
      {"bytes=90-500", 206, "bytes 90-99/100", 90, 10},
      {"bytes= 10 - 19 ", 206, "bytes 10-19/100", 10, 10},
      {"bytes=+10-19", 206, "bytes 10-19/100", 10, 10},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=-10", 416, "bytes */100", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */100", 0, 0},
      {"Bytes=0-1", 416, "bytes */100", 0, 0},
      {"bytes=20-10", 416, "bytes */100", 0, 0},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.range);
      std::vector<std::string> headers;
      // The first case must send no Range header at all, since it expects a plain 200 with no
      // Content-Range.
      if (!c.range.empty()) headers.push_back("Range: " + c.range);
      Response r = Request("GET", image, "", With(headers, h2));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
      EXPECT_EQ(r.Header("Accept-Ranges"), "");
      // A refusal carries a text body, so the length and pattern checks below do not apply to it.
      if (c.status == 416) {
        EXPECT_EQ(r.body, "range not satisfiable");
        continue;
      }
      EXPECT_EQ(r.curlCode, 0);
      EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.length));
      EXPECT_EQ(r.body, PatternBytes(c.start, c.length));
    }
  }
  Response wrong = Request("GET", agent.Base() + "/ovirt-engine/api/images/u");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "transfer descriptor is not for download");
  // Differs from the registered "d" only in case and must not be found.
  EXPECT_EQ(Request("GET", agent.Base() + "/ovirt-engine/api/images/D").body,
            "transfer descriptor not found");
}

// Covers two rules: the limit on the bytes of one read, and what an image of size zero or less
// answers whatever its Range header says.
TEST(Image, ReadLimitAndEmptyImages) {
  Nbdkit nbd({"pattern", "size=100"});
  // The limit is inclusive: 0-15 is 16 bytes and passes, 0-16 is 17 and is refused.
  Agent agent({"-max-read-bytes=16"});
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 100, nbd.Uri())), 200);
  ASSERT_EQ(
      Register(agent, "empty", TransferJSON("download", -3, "nbd+unix:///?socket=/nonexistent")),
      200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/";
  EXPECT_EQ(Request("GET", image + "d", "", With({"Range: bytes=0-15"})).body, PatternBytes(0, 16));
  Response tooLarge = Request("GET", image + "d", "", With({"Range: bytes=0-16"}));
  EXPECT_EQ(tooLarge.status, 416);
  EXPECT_EQ(tooLarge.body, "range too large");
  EXPECT_EQ(tooLarge.Header("Content-Range"), "");
  // With no Range header the whole 100 bytes are asked for, so the same limit refuses it.
  EXPECT_EQ(Request("GET", image + "d").body, "range too large");
  // Size 0 (or negative): always the empty whole image, but a session is still needed.
  Response empty = Request("GET", image + "empty", "", With({"Range: bytes=5-1"}));
  // The range 5-1 would be a 416 on an image with bytes. Here the 502 shows that the range is not
  // held against an empty image and that the dead socket was dialled.
  EXPECT_EQ(empty.status, 502);
  // rfind with position 0 is a prefix test; what follows the prefix is the error's own detail,
  // which the test leaves open.
  EXPECT_EQ(
      empty.body.rfind("nbd_connect_uri failed uri=\"nbd+unix:///?socket=/nonexistent\": ", 0), 0u)
      << empty.body;
  // Registering the same id again replaces the earlier descriptor, so the requests below reach a
  // live server.
  ASSERT_EQ(Register(agent, "empty", TransferJSON("download", 0, nbd.Uri())), 200);
  empty = Request("GET", image + "empty", "", With({"Range: bytes=-1"}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_EQ(empty.Header("Content-Range"), "");
  EXPECT_EQ(empty.body, "");
}

// Fetches ranges with many transfers at once on a curl multi handle.
void ConcurrentRanges(const std::string& url, bool http2, int count, int64_t size) {
  // One multi handle drives all transfers from this thread. Each handle holds pointers into its
  // entry of `all`, so the entries must stay in place until every transfer is done.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // A single connection forces all HTTP/2 transfers to share it as streams. For HTTP/1.1 the cap
  // of 100 lets each of the callers' 100 transfers have a connection of its own.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, http2 ? 1L : 100L);
  struct One {
    CURL* easy;
    curl_slist* headers;
    std::string body;
    int64_t start, length;
  };
  // Sized once and never grown: curl keeps the address of each body, and a reallocation would
  // leave it dangling.
  std::vector<One> all(static_cast<size_t>(count));
  // The fixed seed gives the same ranges on every run, and the same ones to both protocols.
  std::mt19937 gen(42);
  for (auto& one : all) {
    // Lengths run from 1 to 262144. The size must be larger than that, or the modulo for the start
    // would divide by zero or wrap. The end sent is inclusive: start 10 with length 5 asks for
    // 10-14.
    one.length = 1 + static_cast<int64_t>(gen() % 262144);
    one.start = static_cast<int64_t>(gen() % static_cast<uint64_t>(size - one.length));
    one.easy = curl_easy_init();
    std::string range = "Range: bytes=" + std::to_string(one.start) + "-" +
                        std::to_string(one.start + one.length - 1);
    // curl does not copy the list, so it is kept in the entry and freed only after the handle is
    // gone.
    one.headers = curl_slist_append(nullptr, range.c_str());
    curl_easy_setopt(one.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(one.easy, CURLOPT_HTTPHEADER, one.headers);
    curl_easy_setopt(one.easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(one.easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Makes a transfer wait for a connection that is still being set up, to learn whether it can
    // be shared, instead of opening another.
    curl_easy_setopt(one.easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(one.easy, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(one.easy, CURLOPT_WRITEDATA, &one.body);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would otherwise be handed the closure object itself.
    curl_easy_setopt(
        one.easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          // Any other count would make curl abort the transfer with a write error.
          return s * n;
        });
    curl_multi_add_handle(multi, one.easy);
  }
  // Starts at 1 only to enter the loop; curl_multi_perform then stores how many transfers are
  // unfinished. A failed transfer leaves that count too, so success is judged afterwards from
  // status and body.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    // Sleeps until a socket has activity or 100 ms pass, so the loop does not spin.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (auto& one : all) {
    long status = 0;
    curl_easy_getinfo(one.easy, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 206);
    // Compared inside EXPECT_TRUE so that a mismatch prints the range and not up to 256 KiB of
    // binary.
    EXPECT_TRUE(one.body == PatternBytes(one.start, one.length)) << one.start << "+" << one.length;
    // Order matters: the easy handle leaves the multi handle before it is cleaned up, its header
    // list is freed after it, and the multi handle goes last.
    curl_multi_remove_handle(multi, one.easy);
    curl_easy_cleanup(one.easy);
    curl_slist_free_all(one.headers);
  }
  curl_multi_cleanup(multi);
}

// A read limit above what one NBD read may ask for: the range is read in pieces, and
// every byte arrives.
TEST(Image, RangesLongerThanOneNbdRead) {
  constexpr int64_t kSize = 100 << 20;
  Nbdkit nbd({"pattern", "size=" + std::to_string(kSize)});
  // Raises the limit to the image size, so that a request for the whole image is admitted.
  Agent agent({"-max-read-bytes=" + std::to_string(kSize)});
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", kSize, nbd.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/d";
  Response whole = Request("GET", image);
  EXPECT_EQ(whole.status, 200);
  // The status arrives before the body, so a transfer cut half-way would still show 200; only
  // curl's own result tells.
  EXPECT_EQ(whole.curlCode, 0);
  EXPECT_TRUE(whole.body == PatternBytes(0, kSize)) << whole.body.size();
  // 70 MiB plus 3 is an unaligned start, which leaves 31457277 bytes up to the end.
  const int64_t start = (70 << 20) + 3;
  Response tail = Request("GET", image, "", With({"Range: bytes=" + std::to_string(start) + "-"}));
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == PatternBytes(start, kSize - start)) << tail.body.size();
}

TEST(Image, HundredConcurrentRangesOverBothProtocols) {
  const int64_t size = 64 << 20;
  Nbdkit nbd({"pattern", "size=" + std::to_string(size)});
  // The agent must speak TLS here, because CURL_HTTP_VERSION_2TLS uses HTTP/2 only over TLS and
  // would drop to HTTP/1.1 on a plain connection.
  Agent agent({"-plain-http=false"});
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", size, nbd.Uri())), 200);
  const std::string url = agent.Base() + "/ovirt-engine/api/images/d";
  ConcurrentRanges(url, false, 100, size);
  ConcurrentRanges(url, true, 100, size);
  // A whole 8 MiB range, byte for byte, on each protocol.
  for (bool h2 : {false, true}) {
    Response r = Request("GET", url, "", With({"Range: bytes=8388608-16777215"}, h2));
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == PatternBytes(8388608, 8388608));
  }
}

// Two descriptors point at the same memory disk, "u" to write and "d" to read back, because each
// direction refuses the other's requests.
TEST(Image, UploadAtAnOffsetAndReadBack) {
  Nbdkit nbd({"memory", "size=4M"});
  Agent agent({"-plain-http=false"});
  // The capitalised "RAW" must count as raw; the qcow2 descriptor also registers with 200 and is
  // refused only when a body is uploaded.
  ASSERT_EQ(Register(agent, "u",
                     TransferJSON("upload", 4 << 20, nbd.Uri(), ",\"source_format\":\"RAW\"")),
            200);
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 4 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "q",
                     TransferJSON("upload", 4 << 20, nbd.Uri(), ",\"source_format\":\"qcow2\"")),
            200);
  const std::string up = agent.Base() + "/ovirt-engine/api/images/u";
  const std::string down = agent.Base() + "/ovirt-engine/api/images/d";
  const std::string data = SeededBytes(2621440, 7);  // 2.5 MiB: three NBD writes
  for (bool h2 : {false, true}) {
    // The range fits the data exactly: 1048576 + 2621440 - 1 = 3670015.
    Response r =
        Request("PUT", up, data, With({"Content-Range: bytes 1048576-3670015/4194304"}, h2));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Request("PATCH", up, "", With({}, h2)).status, 200);  // empty body: flush
    Response back = Request("GET", down, "", With({"Range: bytes=1048576-3670015"}, h2));
    EXPECT_TRUE(back.body == data);
  }
  // No Content-Range: offset 0. An empty body writes nothing.
  EXPECT_EQ(Request("PUT", up, "head").status, 200);
  EXPECT_EQ(Request("PUT", up, "").status, 200);
  // Still "head" after the empty PUT, which shows that nothing was written at offset 0.
  EXPECT_EQ(Request("GET", down, "", With({"Range: bytes=0-3"})).body, "head");
  // A Content-Range there but unreadable is refused, and the image's start stays as it was.
  for (const char* bad : {"bytes=5-9", "bytes */100", "bytes x-1", "bytes 9223372036854775808-"}) {
    // The last value, 9223372036854775808, is one past the largest int64_t, so the start overflows
    // instead of being merely malformed.
    Response r = Request("PUT", up, "XXXX", With({std::string("Content-Range: ") + bad}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid Content-Range header: want \"bytes START-END/TOTAL\"");
  }
  // The refused bodies were four bytes long, like "head", so a fallback to offset 0 would have
  // overwritten all of it.
  EXPECT_EQ(Request("GET", down, "", With({"Range: bytes=0-3"})).body, "head");

  Response wrongWay = Request("PUT", down, "x");
  EXPECT_EQ(wrongWay.status, 403);
  EXPECT_EQ(wrongWay.body, "transfer descriptor is not for upload");
  Response qcow = Request("PUT", agent.Base() + "/ovirt-engine/api/images/q", "x");
  EXPECT_EQ(qcow.status, 400);
  EXPECT_EQ(qcow.body, "vexlin currently supports raw upload only");
  // One byte more than 64 MiB. The answer is about the body's size, though the image is only 4
  // MiB.
  Response huge = Request("PUT", up, std::string(67108865, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "request body too large");
}

// Sets three servers against the retry: one whose first write fails, one whose writes all fail,
// and one that cannot be reached. The marker file is how the first server's script remembers,
// between separate runs, that it has already failed.
TEST(Image, UploadRetries) {
  TempDir dir;
  const std::string disk = dir.Path() + "/disk", marker = dir.Path() + "/failed-once";
  { std::ofstream(disk).put('\0'); }
  // Extends the one-byte file to 1 MiB of zeros, the size the script reports.
  ASSERT_EQ(truncate(disk.c_str(), 1 << 20), 0);
  // Fails the first write it sees, then writes for real.
  Nbdkit once({"eval", "get_size=echo 1048576",
               "pread=dd if=" + disk + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none",
               "pwrite=if [ ! -e " + marker + " ]; then touch " + marker +
                   "; echo 'EIO injected' >&2; exit 1; fi; dd of=" + disk +
                   " seek=$4 conv=notrunc oflag=seek_bytes status=none",
               "flush=exit 0"});
  // A rate of 1 fails every write, so the retry cannot succeed either.
  Nbdkit always({"--filter=error", "memory", "size=1M", "error-pwrite=EIO", "error-pwrite-rate=1"},
                {"-t", "1"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "once", TransferJSON("upload", 1 << 20, once.Uri())), 200);
  ASSERT_EQ(Register(agent, "always", TransferJSON("upload", 1 << 20, always.Uri())), 200);
  ASSERT_EQ(Register(agent, "nowhere",
                     TransferJSON("upload", 1 << 20, "nbd+unix:///?socket=/nonexistent")),
            200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/";

  // Offsets 16-23 are the eight bytes of "retry me", and the total may be left as "*".
  Response r = Request("PUT", image + "once", "retry me", With({"Content-Range: bytes 16-23/*"}));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string log = agent.Log();
  EXPECT_NE(log.find("upload failed transfer=once offset=16 length=8 attempt=1: nbd_pwrite failed "
                     "offset=16 length=8 attempt=1: "),
            std::string::npos)
      << log;
  // The second attempt succeeded and so logged no failure. This has to be checked before the
  // request to "always", which does log an attempt=2.
  EXPECT_EQ(log.find("attempt=2"), std::string::npos);
  // Reads the backing file directly, so the check does not depend on the agent's own download
  // path.
  std::ifstream in(disk);
  std::string written(24, '\0');
  in.read(written.data(), 24);
  EXPECT_EQ(written.substr(16), "retry me");

  r = Request("PUT", image + "always", "x");
  EXPECT_EQ(r.status, 502);
  // The client is given the error of the first attempt, although the log shows that a second one
  // failed too.
  EXPECT_EQ(r.body.rfind("nbd_pwrite failed offset=0 length=1 attempt=1: ", 0), 0u) << r.body;
  EXPECT_TRUE(agent.WaitForLog("upload failed transfer=always offset=0 length=1 attempt=2: "));
  EXPECT_NE(agent.Log().find("upload failed transfer=always offset=0 length=1 attempt=1: "),
            std::string::npos);

  auto start = std::chrono::steady_clock::now();
  r = Request("PUT", image + "nowhere", "x");
  // Only a lower bound: an unreachable server must not be reported at once, but after at least 200
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("nbd_connect_uri failed uri=", 0), 0u) << r.body;
  // A failed connection is not logged as a failed upload attempt of this transfer.
  EXPECT_EQ(agent.Log().find("transfer=nowhere"), std::string::npos);
}

// Each change is made through an upload descriptor and read back through a download descriptor on
// the same server.
TEST(Image, Patch) {
  Nbdkit nbd({"memory", "size=1M"});
  // The nozero filter hides the server's support for zeroing, which forces the path that writes
  // zeros as data.
  Nbdkit nozero({"--filter=nozero", "memory", "size=4M"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", 1 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", 1 << 20, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "nz", TransferJSON("upload", 4 << 20, nozero.Uri())), 200);
  ASSERT_EQ(Register(agent, "nzd", TransferJSON("download", 4 << 20, nozero.Uri())), 200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/";
  // The memory disk starts out as zeros, so it needs non-zero bytes before a zeroed stretch can be
  // seen.
  const std::string ones(4096, '\x01');
  ASSERT_EQ(Request("PUT", image + "u", ones).status, 200);
  // The header's end is inclusive, hence the minus 1; length must be at least 1.
  auto readBack = [&](const std::string& id, int64_t start, int64_t length) {
    return Request("GET", image + id, "",
                   With({"Range: bytes=" + std::to_string(start) + "-" +
                         std::to_string(start + length - 1)}))
        .body;
  };
  // Zero with start/length; a capitalised op; "size" as the length.
  EXPECT_EQ(
      Request("PATCH", image + "u", "{\"action\":\" DISCARD \",\"start\":512,\"length\":1024}")
          .status,
      200);
  // Start 512 and length 1024 clear bytes 512-1535 and leave 512 bytes before and 2560 after, 4096
  // in all.
  EXPECT_TRUE(readBack("d", 0, 4096) ==
              std::string(512, '\x01') + std::string(1024, '\0') + std::string(2560, '\x01'));
  // With no op named the request zeroes, from offset 0 as no start is given, and text after the
  // complete JSON value is ignored.
  EXPECT_EQ(Request("PATCH", image + "u", "{\"size\":4096} trailing").status, 200);
  EXPECT_TRUE(readBack("d", 0, 4096) == std::string(4096, '\0'));
  for (const char* ok :
       {"{\"op\":\"zero\"}", "null", "   ", "{\"op\":\"flush\"} garbage", "{\"OP\":\"fsync\"}"}) {
    // Accepted without effect on the test: a zero with no length, a null or blank body, trailing
    // text after the object, and a key in capitals.
    EXPECT_EQ(Request("PATCH", image + "u", ok).status, 200) << ok;
  }
  // An operation the agent does not do is refused, and nothing is sent to the server: a
  // 200 would claim a zero or a flush that never happened.
  for (const char* unknown : {"{\"op\":\"unmap\",\"length\":5}", "{\"action\":\"Write\"}"}) {
    Response r = Request("PATCH", image + "u", unknown);
    EXPECT_EQ(r.status, 400) << unknown;
    EXPECT_EQ(r.body.rfind("unsupported patch op: ", 0), 0u) << unknown << " -> " << r.body;
  }
  EXPECT_EQ(Request("PATCH", image + "u", "{\"op\":\"unmap\"}").body,
            "unsupported patch op: unmap");
  // An op or offset of the wrong type, an object cut short, an array and plain text are all
  // refused. Trailing text is tolerated only once a complete value has been read.
  for (const char* bad : {"{\"op\":5}", "{\"offset\":1.5}", "{\"op\":\"zero\"", "[]", "nope"}) {
    Response r = Request("PATCH", image + "u", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("invalid patch body: ", 0), 0u) << bad << " -> " << r.body;
  }
  // Even an empty body, which is a flush on an upload descriptor, is refused for the wrong
  // direction.
  EXPECT_EQ(Request("PATCH", image + "d", "").body, "transfer descriptor is not for upload");

  // A server that cannot zero: zeros are written instead, across several chunks.
  const std::string data(3 << 20, '\x07');
  ASSERT_EQ(Request("PUT", image + "nz", data).status, 200);
  EXPECT_EQ(
      Request("PATCH", image + "nz", "{\"op\":\"zero\",\"offset\":1,\"length\":2621440}").status,
      200);
  std::string back = readBack("nzd", 0, 3 << 20);
  // Offset 1 with length 2621440 clears bytes 1 to 2621440. Byte 0 and the last 524287 of the 3
  // MiB keep 0x07, which catches a slip of one at either edge.
  EXPECT_TRUE(back ==
              "\x07" + std::string(2621440, '\0') + std::string((3 << 20) - 2621441, '\x07'));
}

// The export URI is just "u", which no connection could be made to, so these answers must come
// from what was registered.
TEST(Image, Extents) {
  Agent agent({});
  ASSERT_EQ(Register(agent, "whole", TransferJSON("download", 1073741824, "u")), 200);
  ASSERT_EQ(Register(agent, "none", TransferJSON("upload", -1, "u")), 200);
  // An empty list counts as no list: the answer is one run over all 10 bytes.
  ASSERT_EQ(Register(agent, "emptylist", TransferJSON("download", 10, "u", ",\"extents\":[]")),
            200);
  ASSERT_EQ(
      Register(agent, "listed",
               TransferJSON(
                   "download", 0, "u",
                   ",\"extents\":[{\"zero\":false,\"start\":0.0,\"length\":9007199254740993},"
                   "null,{\"a\":1e3,\"b\":1.0,\"c\":\"<&>\",\"d\":[1,{\"y\":null,\"x\":true}]}]")),
      200);
  const std::string image = agent.Base() + "/ovirt-engine/api/images/";
  struct Case {
    std::string id, body;
  };
  // Registered entries are returned re-encoded. Numbers pass through a double, so 9007199254740993
  // (2^53 + 1) comes back as 9007199254740992, 0.0 as 0 and 1e3 as 1000. Keys come out sorted, <,
  // & and > are escaped, and a null entry is kept.
  const Case cases[] = {
      {"whole", "[{\"dirty\":true,\"length\":1073741824,\"start\":0,\"zero\":false}]"},
      {"none", "[]"},
      {"emptylist", "[{\"dirty\":true,\"length\":10,\"start\":0,\"zero\":false}]"},
      {"listed",
       "[{\"length\":9007199254740992,\"start\":0,\"zero\":false},null,"
       "{\"a\":1000,\"b\":1,\"c\":\"\\u003c\\u0026\\u003e\",\"d\":[1,{\"x\":true,\"y\":null}]}]"},
  };
  for (const auto& c : cases) {
    Response r = Request("GET", image + c.id + "/extents");
    EXPECT_EQ(r.status, 200) << c.id;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // The log shows the size as registered, even -1, and counts array entries, so the null in
  // "listed" makes it 3.
  EXPECT_TRUE(agent.WaitForLog("extents transfer=whole size=1073741824 count=1"));
  EXPECT_TRUE(agent.WaitForLog("extents transfer=none size=-1 count=0"));
  EXPECT_TRUE(agent.WaitForLog("extents transfer=listed size=0 count=3"));
  EXPECT_EQ(Request("GET", image + "missing/extents").body, "transfer descriptor not found");
}

TEST(Image, ClientsThatGoAwayLeaveTheAgentServing) {
  const int64_t size = 64 << 20;
  // The 300 ms delay keeps the read at the server long enough for the client to close first.
  Nbdkit nbd({"--filter=delay", "pattern", "size=" + std::to_string(size), "delay-read=300ms"});
  Nbdkit memory({"memory", "size=64M"});
  Agent agent({});
  ASSERT_EQ(Register(agent, "d", TransferJSON("download", size, nbd.Uri())), 200);
  ASSERT_EQ(Register(agent, "u", TransferJSON("upload", size, memory.Uri())), 200);
  ASSERT_EQ(
      Request("GET", agent.Base() + "/ovirt-engine/api/images/d", "", With({"Range: bytes=0-7"}))
          .body,
      PatternBytes(0, 8));
  // Both transfers are used once before the threads are counted, so that whatever their first use
  // starts is already in the baseline.
  ASSERT_EQ(Request("PUT", agent.Base() + "/ovirt-engine/api/images/u", "warm").status, 200);
  const int idleThreads = CountThreads(agent.Pid());
  // Sends a request and closes without reading an answer. The ASSERT macros return from the lambda
  // alone, so the test goes on after a failure here.
  auto rawRequest = [&](const std::string& head, size_t bodyBytes) {
    int fd = ConnectLoopback(agent.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string part(bodyBytes, 'x');
    if (!part.empty()) {
      // A short write is fine: the body only has to begin and stay below its Content-Length.
      ASSERT_GT(write(fd, part.data(), part.size()), 0);
    }
    close(fd);
  };
  // Gone while the 8 MiB read is still at the server; gone half-way through a body.
  rawRequest("GET /ovirt-engine/api/images/d HTTP/1.1\r\nHost: x\r\nRange: bytes=0-8388607\r\n\r\n",
             0);
  // Sends at most 65536 of the 8388608 bytes it declares.
  rawRequest(
      "PUT /ovirt-engine/api/images/u HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n",
      65536);
  EXPECT_TRUE(agent.WaitForLog("download failed transfer=d offset=0 length=8388608: "));
  // The same transfer must still serve a new client after the one that left.
  Response r =
      Request("GET", agent.Base() + "/ovirt-engine/api/images/d", "", With({"Range: bytes=8-15"}));
  EXPECT_EQ(r.body, PatternBytes(8, 8));
  EXPECT_EQ(Request("PUT", agent.Base() + "/ovirt-engine/api/images/u", "ok").status, 200);
  // Threads may end a little after the answers arrive, so the count is polled for up to 10
  // seconds. It is compared with "at most", since fewer threads than the baseline is no leak.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CountThreads(agent.Pid()) > idleThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(CountThreads(agent.Pid()), idleThreads);
}

}  // namespace
}  // namespace vexlin::testing
