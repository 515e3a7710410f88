// End-to-end test support: the real vexlin binary on a free loopback port, nbdkit
// behind it (testing/nbdkit.h) and libcurl in front.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/bytes.h"
#include "testing/nbdkit.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexlin::testing {

// The agent, started with the given flags and environment additions. Without a
// -listen flag it listens on loopback port 0, which the system turns into a free port
// as the agent binds; when `waitForListening`, the constructor returns once the agent
// listens and Port() tells where. Throws when the agent ends or does not listen within
// 10 s.
class Agent {
 public:
  explicit Agent(std::vector<std::string> flags, std::map<std::string, std::string> env = {},
                 bool waitForListening = true);
  ~Agent();
  // "http://127.0.0.1:PORT" or "https://..." depending on the flags (PORT is 0 for an
  // agent not waited for).
  const std::string& Base() const { return base_; }
  int Port() const { return port_; }
  // Everything written to standard error so far.
  std::string Log() const;
  // Waits for the process to end; returns its exit status (128+signal if killed) or -1
  // on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `needle` appears in the log.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  pid_t Pid() const { return pid_; }

 private:
  // Starts the process; when `waitForListening`, returns once it listens, with port_
  // set to where.
  void Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool waitForListening);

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

// Where a staged body pauses: before the byte at `at` goes out, `then` runs, and nothing
// more of the body is sent until it returns.
struct BodyStop {
  size_t at;
  std::function<void()> then;
};

// A PUT of `body` that libcurl sends piece by piece, stopping at each of `stops` (in
// order of `at`). With `declareLength` false the length is not told: HTTP/1.1 sends the
// body chunked, HTTP/2 without a content-length.
Response StagedPut(const std::string& url, const std::string& body,
                   const std::vector<BodyStop>& stops, const RequestOptions& options = {},
                   bool declareLength = true);

// The admin token header for the token the tests start the agent with.
inline const char* kAdminToken = "test-admin-token";
inline std::string AdminHeader() { return std::string("X-Vexlin-Admin-Token: ") + kAdminToken; }

// A descriptor's JSON: the direction, the size and the NBD URI, then `extra` members
// (",\"extents\":[...]") as they are.
std::string TransferJSON(const std::string& direction, int64_t size, const std::string& uri,
                         const std::string& extra = "");

// Registers a transfer; returns the status.
long Register(const Agent& agent, const std::string& id, const std::string& json);

// The image URL of transfer `id` on `agent`.
std::string ImageUrl(const Agent& agent, const std::string& id);

// The fingerprint the agent logged at start: "certificate sha256=AB:CD:...".
std::string LoggedFingerprint(const Agent& agent);

// A figure of a transfer's record at the agent ("bytes_read", "bytes_written"); -1
// when the record has none.
int64_t TransferFigure(const Agent& agent, const std::string& id, const std::string& name);

// The path of the built vexlin binary.
std::string AgentBinary();

}  // namespace vexlin::testing

namespace vexlin::testing {

// Admin request helpers.
Response AdminPost(const Agent& agent, const std::string& path, const std::string& body = "");

}  // namespace vexlin::testing
