// End-to-end test support: the real vexlin binary on a free loopback port, nbdkit
// behind it and libcurl in front.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vexlin::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An nbdkit server on a unix socket, e.g. Nbdkit({"memory", "size=1M"}).
class Nbdkit {
 public:
  explicit Nbdkit(const std::vector<std::string>& args,
                  const std::vector<std::string>& options = {});
  ~Nbdkit();
  // The NBD URI of the export.
  std::string uri() const;
  pid_t pid() const { return pid_; }
  // Everything nbdkit wrote (its -v log when verbose is asked for).
  std::string output() const;

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The agent, started with the given flags and environment additions.
class Agent {
 public:
  explicit Agent(std::vector<std::string> flags, std::map<std::string, std::string> env = {},
                 bool waitForListening = true);
  ~Agent();
  // "http://127.0.0.1:PORT" or "https://..." depending on the flags.
  const std::string& base() const { return base_; }
  int port() const { return port_; }
  // Everything written to standard error so far.
  std::string log() const;
  // Waits for the process to end; returns its exit status (128+signal if killed) or -1
  // on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `needle` appears in the log.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string logPath_;
  std::string base_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Response {
  int curlCode = 0;  // CURLE_OK is 0
  long status = 0;
  long httpVersion = 0;  // 11 for HTTP/1.1, 2 for HTTP/2
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins
  std::string Header(const std::string& name) const;
};

struct RequestOptions {
  std::vector<std::string> headers;  // "Name: value"
  bool http2 = false;                // offer h2 by ALPN (TLS)
  long tlsMaxVersion = 0;            // CURL_SSLVERSION_MAX_* or 0
  bool noBody = false;               // HEAD
};

// One request with a new connection.
Response Request(const std::string& method, const std::string& url, const std::string& body = "",
                 const RequestOptions& options = {});

// The admin token header for the token the tests start the agent with.
inline const char* kAdminToken = "test-admin-token";
inline std::string AdminHeader() { return std::string("X-Vexlin-Admin-Token: ") + kAdminToken; }

// Registers a transfer; returns the status.
long Register(const Agent& agent, const std::string& id, const std::string& json);

// The path of the built vexlin binary.
std::string AgentBinary();

// Number of open file descriptors and threads of a process.
int CountFds(pid_t pid);
int CountThreads(pid_t pid);

}  // namespace vexlin::testing

namespace vexlin::testing {

// The bytes nbdkit's pattern plugin serves at `offset`: every 8-byte word holds its own
// offset, big-endian.
std::string PatternBytes(int64_t offset, int64_t length);

// Admin request helpers.
Response AdminPost(const Agent& agent, const std::string& path, const std::string& body = "");

}  // namespace vexlin::testing
