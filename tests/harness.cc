/*
 * Runs the agent as a child process and talks to it over HTTP with libcurl. An Agent starts the
 * process with its standard error in a log file, finds the port by polling, and kills the process
 * when it goes out of scope. Request and StagedPut each prepare a curl handle for their kind of
 * body and pass it to Perform, which adds the shared settings and fills a Response. The remaining
 * helpers build on these: they add the admin header, or read values out of an answer or the log.
 */
#include "tests/harness.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vexlin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The agent's settings from the environment: the tests' own, never the caller's. Nor
// does a test's agent tell a service manager that runs the tests that it is ready.
const std::vector<std::string> kAgentVariables = {
    "VEXLIN_LISTEN",    "VEXLIN_ADMIN_TOKEN",    "VEXLIN_TLS_CERT",   "VEXLIN_TLS_KEY",
    "VEXLIN_HOST_UUID", "VEXLIN_MAX_READ_BYTES", "VEXLIN_PLAIN_HTTP", "NOTIFY_SOCKET"};

bool HasFlag(const std::vector<std::string>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.rfind("-" + name, 0) == 0 || f.rfind("--" + name, 0) == 0) return true;
  }
  return false;
}

// libcurl may deliver a body in many pieces, without a terminating NUL, so the length comes from
// size * n. Returning any other number would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gets one header line per call. The status line "HTTP/1.1 200 OK" and the closing blank line have
// no colon and are skipped. "Content-Type: text/plain" is stored under "content-type", the form
// that Response::Header looks up.
size_t AppendHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

}  // namespace

std::string TransferJSON(const std::string& direction, int64_t size, const std::string& uri,
                         const std::string& extra) {
  return "{\"direction\":\"" + direction + "\",\"size\":" + std::to_string(size) +
         ",\"nbd_uri\":\"" + uri + "\"" + extra + "}";
}

// Without the variable the bare name is returned, and finding the program is left to Spawn.
std::string AgentBinary() {
  const char* path = std::getenv("VEXLIN_BINARY");
  return path ? path : "vexlin";
}

Agent::Agent(std::vector<std::string> flags, std::map<std::string, std::string> env,
             bool waitForListening) {
  logPath_ = dir_.Path() + "/agent.log";
  const bool ownPort = !HasFlag(flags, "listen");
  // A caller that passes its own token flag keeps it, but AdminHeader still sends the default
  // token.
  if (!HasFlag(flags, "admin-token")) flags.push_back(std::string("-admin-token=") + kAdminToken);
  // Just this exact spelling selects https for Base(); the flag written with two dashes would
  // leave it at http.
  const bool tls = std::find(flags.begin(), flags.end(), "-plain-http=false") != flags.end();
  std::vector<std::string> argv = {AgentBinary()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // Port 0: the system picks a free port as the agent binds, and the test reads it back
  // from the agent's socket, so no other process can take it in between.
  if (ownPort) argv.push_back("-listen=127.0.0.1:0");
  // With a -listen flag from the caller there is no wait, so port_ stays 0 and Base() ends in
  // ":0". Such a test has to build its own URLs.
  Start(argv, env, waitForListening && ownPort);
  base_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void Agent::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, bool waitForListening) {
  // The temporary stream creates or empties the file and closes it within this statement, so Log()
  // has a file to read even before the agent writes.
  std::ofstream(logPath_, std::ios::trunc);
  pid_ = Spawn(argv, logPath_, env, kAgentVariables);
  if (!waitForListening) return;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // The port is 0 until the agent listens, so the loop polls every 10 ms and also notices an agent
  // that has died, which would otherwise cost the full 10 seconds.
  while ((port_ = ListeningPortOf(pid_)) == 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A normal exit gives its own code and a signal gives 128 plus its number, so SIGKILL, 9,
      // becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      throw std::runtime_error("agent exited early: " + Log());
    }
    if (Clock::now() > deadline) throw std::runtime_error("agent did not listen: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The test on pid_ matters: kill with -1 would signal every process the user may signal. SIGKILL
// cannot be ignored, so the blocking waitpid ends, and it reaps the child. The log directory, a
// member, is removed after that.
Agent::~Agent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Agent::Log() const { return ReadFile(logPath_); }

// Once the process is reaped, pid_ is -1 and later calls return the stored status. A time-out
// leaves pid_ alone, so the caller can wait again and the destructor still kills the process. With
// a timeout of zero the loop does not run and the result is -1.
int Agent::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Searches the whole log each time, so a line written before the call satisfies it at once.
bool Agent::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Log().find(needle) != std::string::npos; }, timeout);
}

// Returns an empty string both for a missing header and for one with an empty value; look in
// headers to tell them apart.
std::string Response::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

namespace {

// Sets up what every request of the tests shares, runs it and collects the answer.
Response Perform(CURL* curl, const std::string& url, const RequestOptions& options) {
  Response r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from resolving "/../" and "/./", so the agent receives the path as the test
  // wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.tlsMaxVersion != 0) {
    // The minimum version and the maximum sit in separate bits of this option, so both are set
    // with one OR.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1 | options.tlsMaxVersion);
  }
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  // The callbacks write straight into r while this runs. The header list must live until it
  // returns, since the handle keeps only a pointer to it.
  r.curlCode = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // Anything other than HTTP/2 or HTTP/1.1 becomes 10, also when no answer came; check curlCode
  // first.
  r.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : 10;
  curl_slist_free_all(headers);
  return r;
}

// The body of a StagedPut as libcurl's read callback hands it out.
struct StagedBody {
  // Both are references, so the caller's body and stops must outlive the transfer.
  const std::string& body;
  const std::vector<BodyStop>& stops;
  size_t sent = 0;
  size_t nextStop = 0;

  static size_t Read(char* buf, size_t size, size_t n, void* self) {
    auto* s = static_cast<StagedBody*>(self);
    // A loop, since several stops may share an offset. The index moves on before the action runs,
    // so no stop runs twice.
    while (s->nextStop < s->stops.size() && s->stops[s->nextStop].at <= s->sent) {
      s->stops[s->nextStop++].then();
    }
    // With a 2 MiB body and a stop at 1048576, reads end there, the next call runs the stop, and
    // the rest follows up to 2097152. After that k is 0, which tells libcurl that the body is
    // over. A stop must not lie beyond the body, because its offset is used as the end unchecked.
    const size_t end = s->nextStop < s->stops.size() ? s->stops[s->nextStop].at : s->body.size();
    const size_t k = std::min(size * n, end - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, k);
    s->sent += k;
    return k;
  }
};

}  // namespace

Response Request(const std::string& method, const std::string& url, const std::string& body,
                 const RequestOptions& options) {
  CURL* curl = curl_easy_init();
  if (method == "HEAD" || options.noBody) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An empty POST, PUT or PATCH also comes through here, so it is sent with a length of 0. libcurl
  // does not copy these bytes; body has to stay alive until Perform returns.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // Setting POSTFIELDS turns the request into a POST, so a GET with a body needs its method name
    // put back.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  Response r = Perform(curl, url, options);
  curl_easy_cleanup(curl);
  return r;
}

Response StagedPut(const std::string& url, const std::string& body,
                   const std::vector<BodyStop>& stops, const RequestOptions& options,
                   bool declareLength) {
  CURL* curl = curl_easy_init();
  StagedBody staged{body, stops};
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, StagedBody::Read);
  // The handle points at a local, which is fine because Perform blocks until the transfer ends.
  // Time spent in stops counts towards its 60-second limit.
  curl_easy_setopt(curl, CURLOPT_READDATA, &staged);
  if (declareLength) {
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  Response r = Perform(curl, url, options);
  curl_easy_cleanup(curl);
  return r;
}

// Returns 0 when no HTTP answer came, so comparing with 200 also catches a lost connection.
long Register(const Agent& agent, const std::string& id, const std::string& json) {
  RequestOptions o;
  o.headers = {AdminHeader()};
  return Request("POST", agent.Base() + "/internal/agent/transfers/" + id + "/descriptor", json, o)
      .status;
}

}  // namespace vexlin::testing

namespace vexlin::testing {

Response AdminPost(const Agent& agent, const std::string& path, const std::string& body) {
  RequestOptions o;
  o.headers = {AdminHeader()};
  return Request("POST", agent.Base() + path, body, o);
}

std::string ImageUrl(const Agent& agent, const std::string& id) {
  return agent.Base() + "/ovirt-engine/api/images/" + id;
}

int64_t TransferFigure(const Agent& agent, const std::string& id, const std::string& name) {
  Response r = Request("GET", agent.Base() + "/internal/agent/transfers/" + id, "",
                       RequestOptions{{AdminHeader()}});
  const std::string key = "\"" + name + "\":";
  const size_t at = r.body.find(key);
  // stoll stops at the first character that is not part of the number: "bytes_read":4096, gives
  // 4096. A failed request has no such key and gives -1 too.
  return at == std::string::npos ? -1 : std::stoll(r.body.substr(at + key.size()));
}

std::string LoggedFingerprint(const Agent& agent) {
  const std::string key = "certificate sha256=";
  if (!agent.WaitForLog(key)) return "";
  const std::string log = agent.Log();
  const size_t at = log.find(key) + key.size();
  // If the line's newline is not written yet, find returns npos and substr takes everything to the
  // end of the log.
  return log.substr(at, log.find('\n', at) - at);
}

}  // namespace vexlin::testing
