// What the transfer service's tests share: requests served through the router without
// a socket, the admin steps, and NBD exports whose failures come on cue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "internal/nbd/data_buffer.h"
#include "internal/server/server.h"
#include "testing/bytes.h"
#include "testing/nbd_test_io.h"
#include "testing/nbdkit_fixture.h"
#include "tests/harness.h"

namespace vexlin::server::testing_support {

// A request body from memory. With `pauseEvery`, it arrives in pieces of that many
// bytes, each after a short pause, as over a slow link: a close can come between two.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data, size_t pauseEvery = 0)
      : data_(std::move(data)), pauseEvery_(pauseEvery) {}
  http::BodyRead Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    if (pauseEvery_ > 0) {
      if (pos_ % pauseEvery_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      take = std::min(take, pauseEvery_ - pos_ % pauseEvery_);
    }
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return {take, pos_ == data_.size(), {}};
  }

 private:
  std::string data_;
  size_t pauseEvery_;
  size_t pos_ = 0;
};

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(const char* d, size_t n) override {
    if (status == 0) status = 200;
    body.append(d, n);
    return {};
  }
  bool HeadSent() const override { return status != 0; }
  int Status() const override { return status; }
  http::Headers headers;
  int status = 0;
  std::string body;
};

inline Recorder Serve(Server& s, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  StringBody reader(body);
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.proto = "HTTP/1.1";
  r.header.Add("X-Vexlin-Admin-Token", "t");
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = &reader;
  Recorder w;
  s.Router().ServeHTTP(r, w);
  return w;
}

inline Config TestConfig() {
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.AdminToken = "t";
  cfg.PlainHTTP = true;
  return cfg;
}

// Registers `id` for `direction` at `uri` through the admin route.
inline void RegisterTransfer(Server& server, const std::string& id, const std::string& direction,
                             const std::string& uri, int64_t size = 1048576) {
  Recorder r = Serve(server, "POST", "/internal/agent/transfers/" + id + "/descriptor",
                     "{\"direction\":\"" + direction + "\",\"size\":" + std::to_string(size) +
                         ",\"nbd_uri\":\"" + uri + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
}

inline Recorder Get(Server& server, const std::string& id, const std::string& range) {
  StringBody reader("");
  http::Request r;
  r.method = "GET";
  r.path = "/ovirt-engine/api/images/" + id;
  r.target = r.path;
  r.proto = "HTTP/1.1";
  r.header.Add("Range", range);
  r.contentLength = 0;
  r.body = &reader;
  Recorder w;
  server.Router().ServeHTTP(r, w);
  return w;
}

// Runs `fn` on a thread of its own and says whether it finished within `limit`.
template <typename Fn>
inline bool FinishesWithin(std::chrono::milliseconds limit, Fn fn) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(limit) == std::future_status::ready;
}

inline constexpr auto kOneSecond = std::chrono::milliseconds(1000);
inline constexpr auto kCloseBound = std::chrono::milliseconds(5000);

inline Recorder Put(Server& server, const std::string& id, int64_t offset,
                    const std::string& body) {
  StringBody reader(body, size_t{256} << 10);
  http::Request r;
  r.method = "PUT";
  r.path = "/ovirt-engine/api/images/" + id;
  r.target = r.path;
  r.proto = "HTTP/1.1";
  r.header.Add("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                    std::to_string(offset + static_cast<int64_t>(body.size()) - 1) +
                                    "/*");
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = &reader;
  Recorder w;
  server.Router().ServeHTTP(r, w);
  return w;
}

inline Recorder Close(Server& server, const std::string& id) {
  return Serve(server, "POST", "/internal/agent/transfers/" + id + "/close");
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The connections, in nbdkit's log filter's `log`, with a write that no successful flush
// covers: one sent after the write completed, on the same connection, or on any
// connection of a server with multi-conn consistency (nbdkit's memory plugin has it).
inline std::vector<std::string> UnflushedConnections(const std::string& log,
                                                     bool multiConn = true) {
  std::map<std::string, size_t> lastWrite;     // connection: the line of its last write event
  std::map<std::string, size_t> flushedUntil;  // connection: a flush sent at that line covered it
  std::map<std::string, size_t> flushSent;     // connection and id: the line the flush began
  size_t coveredAll = 0;
  std::istringstream lines(log);
  size_t at = 0;
  const std::regex event("(connection=[0-9]+) (\\.\\.\\.)?(Write|Zero|Trim|Flush) id=([0-9]+)");
  for (std::string line; std::getline(lines, line); ++at) {
    std::smatch m;
    if (!std::regex_search(line, m, event)) continue;
    const std::string conn = m[1];
    if (m[3] != "Flush") {
      lastWrite[conn] = at + 1;
    } else if (!m[2].matched) {
      flushSent[conn + "/" + m[4].str()] = at + 1;
    } else if (line.find(" return=0") != std::string::npos) {
      const size_t sent = flushSent[conn + "/" + m[4].str()];
      if (multiConn) coveredAll = std::max(coveredAll, sent);
      flushedUntil[conn] = std::max(flushedUntil[conn], sent);
    }
  }
  std::vector<std::string> out;
  for (const auto& [conn, written] : lastWrite) {
    if (written > coveredAll && written > flushedUntil[conn]) out.push_back(conn);
  }
  return out;
}

// The agent on one NBD connection per transfer, for the tests that follow each one.
inline Config OneConnection() {
  Config cfg = TestConfig();
  cfg.nbdConnections = 1;
  return cfg;
}

// Switch files for an eval-plugin export (ControlledServer): while one exists, the
// server misbehaves in its way.
class Switches {
 public:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  void On(const std::string& name, const std::string& content = "") {
    std::ofstream(Path(name)) << content;
  }
  void Off(const std::string& name) { std::remove(Path(name).c_str()); }

 private:
  testing::TempDir dir_;
};

// A 16 MiB export of zeros that promises multi-conn consistency (its flushes cover every
// connection's writes), with its calls in nbdkit's log at `logPath`. Its writes and zeros
// fail while "write-fails" exists; its flushes take "flush-slow"'s seconds while that
// exists, then fail while "flush-fails" exists, and fail once for "flush-fails-once".
inline std::vector<std::string> ControlledServer(const Switches& sw, const std::string& logPath) {
  const std::string writeFails =
      "test -e " + sw.Path("write-fails") + " && { echo 'EIO writes switched off' >&2; exit 1; }; ";
  const std::string once = sw.Path("flush-fails-once");
  return {"--filter=log", "eval", "logfile=" + logPath,
          // Requests of different connections run side by side, as on a real server:
          // one connection's slow flush holds up no other.
          "thread_model=echo parallel", "get_size=echo 16777216",
          "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none", "can_write=exit 0",
          "can_multi_conn=exit 0", "pwrite=" + writeFails + "cat >/dev/null", "can_zero=exit 0",
          "zero=" + writeFails + "exit 0", "can_flush=exit 0",
          "flush=test -e " + sw.Path("flush-slow") + " && sleep $(cat " + sw.Path("flush-slow") +
              "); test -e " + sw.Path("flush-fails") +
              " && { echo 'EIO flushes switched off' >&2; exit 1; }; test -e " + once +
              " && { rm -f " + once + "; echo 'EIO one flush fails' >&2; exit 1; }; exit 0"};
}

inline Recorder Patch(Server& server, const std::string& id, const std::string& body) {
  return Serve(server, "PATCH", "/ovirt-engine/api/images/" + id, body);
}

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace vexlin::server::testing_support
