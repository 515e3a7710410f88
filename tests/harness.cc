#include "tests/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexlin::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts `argv` with standard output and error going to `logPath` (or /dev/null),
// the given environment additions, and death when the test process dies.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::map<std::string, std::string>& env) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int fd =
        open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    for (int i = 3; i < 1024; ++i) close(i);
    for (const char* v :
         {"VEXLIN_LISTEN", "VEXLIN_ADMIN_TOKEN", "VEXLIN_TLS_CERT", "VEXLIN_TLS_KEY",
          "VEXLIN_HOST_UUID", "VEXLIN_MAX_READ_BYTES", "VEXLIN_PLAIN_HTTP"}) {
      unsetenv(v);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool CanConnect(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool HasFlag(const std::vector<std::string>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.rfind("-" + name, 0) == 0 || f.rfind("--" + name, 0) == 0) return true;
  }
  return false;
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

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

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vexlin-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Nbdkit::Nbdkit(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  socket_ = dir_.path() + "/nbd.sock";
  std::vector<std::string> argv = {"nbdkit", "-f", "--exit-with-parent", "-U", socket_};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, dir_.path() + "/nbdkit.log", {});
  auto deadline = Clock::now() + std::chrono::seconds(10);
  struct stat st;
  while (stat(socket_.c_str(), &st) != 0) {
    if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nbdkit did not start: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Nbdkit::~Nbdkit() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Nbdkit::uri() const { return "nbd+unix:///?socket=" + socket_; }

std::string Nbdkit::output() const { return ReadFile(dir_.path() + "/nbdkit.log"); }

std::string AgentBinary() {
  const char* path = std::getenv("VEXLIN_BINARY");
  return path ? path : "vexlin";
}

Agent::Agent(std::vector<std::string> flags, std::map<std::string, std::string> env,
             bool waitForListening) {
  logPath_ = dir_.path() + "/agent.log";
  if (!HasFlag(flags, "listen")) {
    port_ = FreePort();
    flags.push_back("-listen=127.0.0.1:" + std::to_string(port_));
  }
  if (!HasFlag(flags, "admin-token")) flags.push_back(std::string("-admin-token=") + kAdminToken);
  bool tls = std::find(flags.begin(), flags.end(), "-plain-http=false") != flags.end();
  base_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  std::vector<std::string> argv = {AgentBinary()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  pid_ = Spawn(argv, logPath_, env);
  if (!waitForListening || port_ == 0) return;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!CanConnect(port_)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      throw std::runtime_error("agent exited early: " + log());
    }
    if (Clock::now() > deadline) throw std::runtime_error("agent did not listen: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Agent::~Agent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Agent::log() const { return ReadFile(logPath_); }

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

bool Agent::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Response::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

Response Request(const std::string& method, const std::string& url, const std::string& body,
                 const RequestOptions& options) {
  Response r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.tlsMaxVersion != 0) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1 | options.tlsMaxVersion);
  }
  if (method == "HEAD" || options.noBody) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  r.curlCode = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  r.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : 10;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

long Register(const Agent& agent, const std::string& id, const std::string& json) {
  RequestOptions o;
  o.headers = {AdminHeader()};
  return Request("POST", agent.base() + "/internal/agent/transfers/" + id + "/descriptor", json, o)
      .status;
}

int CountFds(pid_t pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

int CountThreads(pid_t pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace vexlin::testing

namespace vexlin::testing {

std::string PatternBytes(int64_t offset, int64_t length) {
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = offset; i < offset + length; ++i) {
    int64_t word = i & ~int64_t{7};
    int shift = 8 * (7 - static_cast<int>(i & 7));
    out.push_back(static_cast<char>((static_cast<uint64_t>(word) >> shift) & 0xFF));
  }
  return out;
}

Response AdminPost(const Agent& agent, const std::string& path, const std::string& body) {
  RequestOptions o;
  o.headers = {AdminHeader()};
  return Request("POST", agent.base() + path, body, o);
}

}  // namespace vexlin::testing
