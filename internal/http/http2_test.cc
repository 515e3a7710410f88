// ServeHTTP2 driven by libcurl (HTTP/2 with prior knowledge over plain TCP) and by raw
// bytes, through a small TCP Conn of the test's own.
#include "internal/http/http2.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/http2_stats.h"

namespace vexlin::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- A Conn over TCP, plain or with TLS ---

// A self-signed certificate made for the test run (the client does not verify it) and
// a server context that picks "h2" by ALPN.
class TestTls {
 public:
  TestTls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_alpn_select_cb(ctx_, SelectH2, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TestTls() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  static int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen,
                      const unsigned char* in, unsigned inlen, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  SSL_CTX* ctx_ = nullptr;
};

class TestConn final : public Conn {
 public:
  // `ssl` is null for plain TCP; the connection owns both.
  TestConn(int fd, SSL* ssl, std::string remote) : fd_(fd), ssl_(ssl), remote_(std::move(remote)) {
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
  }
  ~TestConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  bool Handshake() {
    bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  IoResult Read(char* buf, size_t n) override {
    IoResult res;
    for (;;) {
      if (!HasBuffered()) {
        int timeoutMs = -1;
        if (deadline_) {
          auto left = *deadline_ - Clock::now();
          if (left <= 0ns) {
            res.timeout = true;
            return res;
          }
          timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
        if (rc < 0) {
          res.err = base::Error::New(std::strerror(errno));
          return res;
        }
      }
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r > 0) {
          res.n = static_cast<size_t>(r);
          return res;
        }
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) continue;
        if (e == SSL_ERROR_ZERO_RETURN) {
          res.eof = true;
        } else {
          res.err = base::Error::New("tls read failed");
        }
        return res;
      }
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) {
        res.n = static_cast<size_t>(r);
        return res;
      }
      if (r == 0) {
        res.eof = true;
        return res;
      }
      if (errno != EINTR && errno != EAGAIN) {
        res.err = base::Error::New(std::strerror(errno));
        return res;
      }
    }
  }
  base::Error Write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t w;
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        ERR_clear_error();
        if (r <= 0) return base::Error::New("tls write failed");
        w = r;
      } else {
        w = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Error::New(std::strerror(errno));
        }
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  bool HasBuffered() const override { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  int fd() const override { return fd_; }
  // Shuts the socket down rather than closing it, so that a poll() on fd() in another
  // thread wakes up; the descriptor goes with the object.
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  const std::string& RemoteAddr() const override { return remote_; }
  std::string NegotiatedProtocol() const override { return "h2"; }

 private:
  const int fd_;
  SSL* const ssl_;
  const std::string remote_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> closed_{false};
};

// Accepts loopback connections and serves each with ServeHTTP2 on a thread of its own,
// over TLS when `tls` is given.
class H2TestServer {
 public:
  explicit H2TestServer(Handler handler, ConnOptions options = {}, const TestTls* tls = nullptr)
      : handler_(std::move(handler)), options_(options), tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }
  ~H2TestServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    CloseConnections();
    for (auto& t : serveThreads_) t.join();
    ::close(listenFd_);
  }

  std::string Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // Waits until `n` calls of ServeHTTP2 have returned.
  bool WaitServed(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return served_ >= n; });
  }
  // conn.Close() on every connection, from this thread: what the server's stop does.
  void CloseConnections() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      auto conn =
          std::make_unique<TestConn>(fd, tls_ ? SSL_new(tls_->ctx()) : nullptr,
                                     std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
      TestConn* c = conn.get();
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(conn));
      serveThreads_.emplace_back([this, c] {
        if (tls_ == nullptr || c->Handshake()) ServeHTTP2(*c, handler_, options_);
        c->Close();
        std::lock_guard lock(mu_);
        ++served_;
        cv_.notify_all();
      });
    }
  }

  Handler handler_;
  ConnOptions options_;
  const TestTls* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<TestConn>> conns_;
  std::vector<std::thread> serveThreads_;
  int served_ = 0;
};

// --- Helpers ---

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // OpenSSL writes to the test's sockets with plain write(): a client gone away
    // must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Body bytes that differ with offset and seed, so that a misplaced piece shows.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

uint64_t Fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211u;
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037u;

int TaskCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits, a bounded time, for `done` to hold.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One transfer's outcome as curl saw it.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string upload;                          // what a PUT sends
  size_t uploaded = 0;
  CURLcode code = CURLE_OK;
  long status = 0;

  explicit Transfer(const std::string& url) {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (url.rfind("https:", 0) == 0) {
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  ~Transfer() { curl_easy_cleanup(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void Put(std::string data) {
    upload = std::move(data);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  }
  void Perform() {
    code = curl_easy_perform(easy);
    Finished(code);
  }
  void Finished(CURLcode result) {
    code = result;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->body.append(p, size * n);
    return size * n;
  }
  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    std::string line(p, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = line.find_first_not_of(' ', colon + 1);
      size_t end = line.find_last_not_of("\r\n");
      static_cast<Transfer*>(self)->headers[name] =
          start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
    }
    return size * n;
  }
  static size_t OnRead(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t k = std::min(size * n, t->upload.size() - t->uploaded);
    std::memcpy(p, t->upload.data() + t->uploaded, k);
    t->uploaded += k;
    return k;
  }
};

// Runs every transfer at once on one multi handle with multiplexing, to the end.
void PerformAll(const std::vector<Transfer*>& transfers) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  for (Transfer* t : transfers) curl_multi_add_handle(multi, t->easy);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (Transfer* t : transfers) {
        if (t->easy == msg->easy_handle) t->Finished(msg->data.result);
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (Transfer* t : transfers) curl_multi_remove_handle(multi, t->easy);
  curl_multi_cleanup(multi);
}

// Reads a request body to its end; returns its hash and length, or the read error.
struct BodyDigest {
  uint64_t hash = kFnvStart;
  size_t n = 0;
  base::Error err;
};
BodyDigest ReadAll(BodyReader& body, size_t piece = 256 << 10) {
  BodyDigest d;
  std::vector<char> buf(piece);
  for (;;) {
    BodyRead r = body.Read(buf.data(), buf.size());
    d.hash = Fnv(d.hash, buf.data(), r.n);
    d.n += r.n;
    if (r.err) d.err = r.err;
    if (r.eof || r.err) return d;
  }
}

// --- Tests ---
// Tests that need several streams on one connection run over TLS: this curl (7.88)
// cannot reuse a cleartext prior-knowledge connection for a second stream.

TEST(Http2Test, StreamsLargeResponseBodies) {
  const std::string big = Pattern(8 << 20, 1);
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/one-write") {
      // Declared length, one 8 MiB write: what a download handler does.
      w.header().Set("Content-Length", std::to_string(big.size()));
      EXPECT_FALSE(w.Write(big.data(), big.size()));
    } else {
      // No declared length, many writes.
      for (size_t off = 0; off < big.size(); off += 100000) {
        EXPECT_FALSE(w.Write(big.data() + off, std::min<size_t>(100000, big.size() - off)));
      }
    }
  });
  for (const char* path : {"/one-write", "/pieces"}) {
    SCOPED_TRACE(path);
    Transfer t(server.Url(path));
    t.Perform();
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    EXPECT_TRUE(t.body == big) << "got " << t.body.size() << " bytes";
    EXPECT_FALSE(t.headers["date"].empty());
    if (std::string(path) == "/one-write") {
      EXPECT_EQ(t.headers["content-length"], "8388608");
    }
  }
  EXPECT_EQ(server.accepted(), 2);
}

// A handler that reads slowly must make the client wait: what the connection holds for
// it never exceeds the stream's window.
TEST(Http2Test, SlowUploadStaysWithinTheWindow) {
  constexpr int64_t kWindow = 16 << 20;
  const std::string upload = Pattern(32 << 20, 2);
  ResetHttp2BodyBufferPeak();
  ASSERT_EQ(GetHttp2BodyBufferStats().buffered, 0);
  std::atomic<bool> windowFilled{false};
  BodyDigest got;
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    EXPECT_EQ(req.contentLength, static_cast<int64_t>(upload.size()));
    // Read nothing until the client has used up the whole window.
    windowFilled = WaitFor([] { return GetHttp2BodyBufferStats().buffered >= kWindow; });
    got = ReadAll(*req.body, 1 << 20);
    w.WriteHeader(204);
  });
  Transfer t(server.Url("/upload"));
  t.Put(upload);
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 204);
  EXPECT_TRUE(windowFilled);
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.n, upload.size());
  EXPECT_EQ(got.hash, Fnv(kFnvStart, upload.data(), upload.size()));
  EXPECT_LE(GetHttp2BodyBufferStats().peak, kWindow);
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// Handlers that answer without reading the body (a refused upload) must not cost the
// connection its window: five streams each fill their 16 MiB window, more than the
// 64 MiB connection window, and the connection still serves afterwards. Once the answer
// is out the stream is reset with NO_ERROR so that the client stops sending; this curl
// reports that reset of an unfinished upload as a failed transfer, so the uploads'
// results are not checked here.
TEST(Http2Test, UnreadBodiesGiveBackTheirCredit) {
  constexpr int64_t kWindow = 16 << 20;
  std::atomic<int> windowsFilled{0};
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.method == "PUT" &&
            WaitFor([] { return GetHttp2BodyBufferStats().buffered >= kWindow; })) {
          ++windowsFilled;
        }
        w.WriteHeader(403);
      },
      {}, &tls);
  Transfer t(server.Url("/refused"));  // one handle: its connection is reused
  for (int i = 0; i < 5; ++i) {
    t.Put(Pattern(24 << 20, i));
    t.uploaded = 0;
    t.Perform();
  }
  EXPECT_EQ(windowsFilled, 5);
  curl_easy_setopt(t.easy, CURLOPT_UPLOAD, 0L);
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 403);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// A request with "Expect: 100-continue" gets its interim answer when the handler first
// reads the body; the client holds the body back until then.
TEST(Http2Test, ExpectContinue) {
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        BodyDigest d = ReadAll(*req.body);
        std::string answer = std::to_string(d.n);
        w.Write(answer.data(), answer.size());
      },
      {}, &tls);
  struct Upload : Transfer {
    using Transfer::Transfer;
    bool continued = false;
  } t(server.Url("/continue"));
  t.Put(std::string(100000, 'c'));
  curl_slist* extra = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, extra);
  // Nothing is sent until an interim 100 has come.
  curl_easy_setopt(
      t.easy, CURLOPT_READFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (!static_cast<Upload*>(self)->continued) return CURL_READFUNC_PAUSE;
        return Transfer::OnRead(p, size, n, self);
      });
  curl_easy_setopt(
      t.easy, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (std::string(p, size * n).rfind("HTTP/2 100", 0) == 0) {
          static_cast<Upload*>(self)->continued = true;
        }
        return Transfer::OnHeader(p, size, n, self);
      });
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, t.easy);
  bool paused = true;
  int running = 1;
  auto end = Clock::now() + 20s;
  while (running > 0 && Clock::now() < end) {
    curl_multi_perform(multi, &running);
    if (t.continued && paused) {
      paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) t.Finished(msg->data.result);
  }
  EXPECT_TRUE(t.continued);
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "100000");
  curl_multi_remove_handle(multi, t.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(extra);
}

// 64 streams on one connection, each handler on its own thread: no handler answers
// before all 64 have started, so one blocked handler must not hold up the others.
TEST(Http2Test, ManyConcurrentStreamsOnOneConnection) {
  constexpr int kStreams = 64;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> allArrived{true};
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        {
          std::unique_lock lock(mu);
          ++arrived;
          cv.notify_all();
          if (!cv.wait_for(lock, 30s, [&] { return arrived == kStreams; })) allArrived = false;
        }
        int i = std::stoi(req.path.substr(req.path.rfind('/') + 1));
        if (req.method == "PUT") {
          BodyDigest d = ReadAll(*req.body, 64 << 10);
          std::string answer = std::to_string(d.n) + " " + std::to_string(d.hash);
          w.Write(answer.data(), answer.size());
        } else {
          std::string body = Pattern(256 << 10, i);
          w.Write(body.data(), body.size());
        }
      },
      {}, &tls);
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<Transfer*> all;
  for (int i = 0; i < kStreams; ++i) {
    transfers.push_back(
        std::make_unique<Transfer>(server.Url((i % 2 ? "/put/" : "/get/") + std::to_string(i))));
    if (i % 2) transfers.back()->Put(Pattern(512 << 10, i));
    all.push_back(transfers.back().get());
  }
  PerformAll(all);
  EXPECT_TRUE(allArrived);
  for (int i = 0; i < kStreams; ++i) {
    Transfer& t = *transfers[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, 200);
    if (i % 2) {
      std::string sent = Pattern(512 << 10, i);
      EXPECT_EQ(t.body, std::to_string(sent.size()) + " " +
                            std::to_string(Fnv(kFnvStart, sent.data(), sent.size())));
    } else {
      EXPECT_TRUE(t.body == Pattern(256 << 10, i));
    }
  }
  EXPECT_EQ(server.accepted(), 1);
}

// A body shorter than its declared length resets that stream only; a write past the
// declared length fails and sends nothing.
TEST(Http2Test, DeclaredLengthIsEnforced) {
  std::mutex mu;
  std::condition_variable cv;
  bool shortDone = false;
  base::Error overErr;
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/short") {
          w.header().Set("Content-Length", "1000");
          w.Write(std::string(500, 's').data(), 500);
          std::lock_guard lock(mu);
          shortDone = true;
          cv.notify_all();
        } else if (req.path == "/over") {
          w.header().Set("Content-Length", "10");
          overErr = w.Write(std::string(20, 'o').data(), 20);
          EXPECT_FALSE(w.Write(std::string(10, 'k').data(), 10));
        } else {
          // Answers after the short stream has been reset, on the same connection.
          std::unique_lock lock(mu);
          EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return shortDone; }));
          lock.unlock();
          std::string body = Pattern(64 << 10, 3);
          w.Write(body.data(), body.size());
        }
      },
      {}, &tls);
  Transfer shortOne(server.Url("/short")), over(server.Url("/over")), ok(server.Url("/ok"));
  PerformAll({&shortOne, &over, &ok});
  EXPECT_EQ(shortOne.code, CURLE_HTTP2_STREAM) << curl_easy_strerror(shortOne.code);
  EXPECT_EQ(over.code, CURLE_OK) << curl_easy_strerror(over.code);
  EXPECT_EQ(over.body, std::string(10, 'k'));
  EXPECT_EQ(overErr.text(), "http: wrote more than the declared Content-Length");
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_TRUE(ok.body == Pattern(64 << 10, 3));
  EXPECT_EQ(server.accepted(), 1);
}

// What a request looks like to its handler, and the response forms: HEAD, a status
// only, nothing at all, a status without body, and headers that HTTP/2 cannot carry.
TEST(Http2Test, RequestsAndResponseForms) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    if (req.path == "/echo/a/b") {
      std::string text = req.method + "|" + req.target + "|" + req.path + "|" + req.rawQuery + "|" +
                         req.proto + "|" + req.header.Get("Host") + "|" + req.header.Get("X-Test") +
                         "|" + std::to_string(req.contentLength) + "|" +
                         (req.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "local" : "?");
      w.Write(text.data(), text.size());
    } else if (req.path == "/head") {
      w.header().Set("Content-Length", "100");
      EXPECT_FALSE(w.Write(std::string(100, 'h').data(), 100));
    } else if (req.path == "/created") {
      w.WriteHeader(201);
    } else if (req.path == "/no-content") {
      w.WriteHeader(204);
    } else if (req.path == "/headers") {
      w.header().Set("Connection", "close");
      w.header().Set("Transfer-Encoding", "chunked");
      w.header().Set("X-Custom", "v1");
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("hi", 2);
    }
  });
  struct Case {
    const char* path;
    bool head;
    long status;
    const char* contentLength;  // nullptr: no such header
    std::string body;
  };
  const Case cases[] = {
      {"/echo/a%2Fb?x=1%20&y", false, 200, nullptr,
       "GET|/echo/a%2Fb?x=1%20&y|/echo/a/b|x=1%20&y|HTTP/2.0|127.0.0.1:" +
           std::to_string(server.port()) + "|yes|0|local"},
      {"/head", true, 200, "100", ""},
      {"/created", false, 201, "0", ""},
      {"/nothing", false, 200, "0", ""},
      {"/no-content", false, 204, nullptr, ""},
      {"/headers", false, 200, nullptr, "hi"},
      {"/bad%zzescape", false, 400, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Transfer t(server.Url(c.path));
    curl_slist* extra = curl_slist_append(nullptr, "X-Test: yes");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, extra);
    if (c.head) curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
    t.Perform();
    curl_slist_free_all(extra);
    EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, c.body);
    if (c.contentLength) {
      EXPECT_EQ(t.headers["content-length"], c.contentLength);
    } else {
      EXPECT_EQ(t.headers.count("content-length"), 0u);
    }
    EXPECT_FALSE(t.headers["date"].empty());
    if (std::string(c.path) == "/headers") {
      EXPECT_EQ(t.headers["x-custom"], "v1");
      EXPECT_EQ(t.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(t.headers.count("connection"), 0u);
      EXPECT_EQ(t.headers.count("transfer-encoding"), 0u);
    }
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)) - 1);  // not for the bad escape
}

// A handler blocked in a body read or a response write is released with an error when
// the connection is closed from another thread (the server's stop); ServeHTTP2 returns
// only once the handler has, and no thread is left behind.
TEST(Http2Test, CloseReleasesBlockedHandlers) {
  for (bool blockedInRead : {true, false}) {
    SCOPED_TRACE(blockedInRead ? "read" : "write");
    std::thread([] {}).join();  // runtimes start helper threads with the first thread
    const int tasksBefore = TaskCount();
    std::atomic<size_t> progress{0};
    std::atomic<bool> handlerFailed{false};
    {
      H2TestServer server([&](Request& req, ResponseWriter& w) {
        if (blockedInRead) {
          std::vector<char> buf(64 << 10);
          for (;;) {
            BodyRead r = req.body->Read(buf.data(), buf.size());
            progress += r.n;
            if (r.err) handlerFailed = true;
            if (r.err || r.eof) return;
          }
        }
        std::string piece(1 << 20, 'w');
        for (;;) {
          if (w.Write(piece.data(), piece.size())) {
            handlerFailed = true;
            return;
          }
          progress += piece.size();
        }
      });
      // The client stops: an upload that pauses after its first piece, or a download
      // whose receiver pauses.
      Transfer t(server.Url("/blocked"));
      if (blockedInRead) {
        t.Put(std::string(64 << 10, 'r'));
        curl_easy_setopt(t.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1 << 30));
        curl_easy_setopt(
            t.easy, CURLOPT_READFUNCTION,
            +[](char* p, size_t size, size_t n, void* self) -> size_t {
              auto* tr = static_cast<Transfer*>(self);
              if (tr->uploaded > 0) return CURL_READFUNC_PAUSE;
              return Transfer::OnRead(p, size, n, self);
            });
      } else {
        curl_easy_setopt(
            t.easy, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t, size_t, void*) -> size_t { return CURL_WRITEFUNC_PAUSE; });
      }
      CURLM* multi = curl_multi_init();
      curl_multi_add_handle(multi, t.easy);
      int running = 0;
      auto end = Clock::now() + 20s;
      while (progress == 0 && Clock::now() < end) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
      }
      EXPECT_GT(progress, 0u);
      server.CloseConnections();
      EXPECT_TRUE(server.WaitServed(1));
      EXPECT_TRUE(handlerFailed);
      curl_multi_remove_handle(multi, t.easy);
      curl_multi_cleanup(multi);
    }
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == tasksBefore; }))
        << TaskCount() << " threads, " << tasksBefore << " before";
  }
}

// A stream the client resets releases its handler; the connection carries on.
TEST(Http2Test, ClientResetReleasesHandler) {
  std::atomic<bool> reading{false};
  std::atomic<bool> released{false};
  std::string releaseErr;
  TestTls tls;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/upload") {
          std::vector<char> buf(64 << 10);
          for (;;) {
            BodyRead r = req.body->Read(buf.data(), buf.size());
            if (r.n > 0) reading = true;
            if (r.err) {
              releaseErr = r.err.text();
              released = true;
            }
            if (r.err || r.eof) return;
          }
        }
        w.Write("ok", 2);
      },
      {}, &tls);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Transfer upload(server.Url("/upload"));
  upload.Put(std::string(64 << 10, 'u'));
  curl_easy_setopt(upload.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1 << 30));
  curl_easy_setopt(
      upload.easy, CURLOPT_READFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        if (static_cast<Transfer*>(self)->uploaded > 0) return CURL_READFUNC_PAUSE;
        return Transfer::OnRead(p, size, n, self);
      });
  curl_multi_add_handle(multi, upload.easy);
  int running = 0;
  auto end = Clock::now() + 20s;
  while (!reading && Clock::now() < end) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  ASSERT_TRUE(reading);
  curl_multi_remove_handle(multi, upload.easy);  // RST_STREAM

  Transfer next(server.Url("/next"));
  curl_multi_add_handle(multi, next.easy);
  do {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0 && Clock::now() < end);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == next.easy) next.Finished(msg->data.result);
  }
  EXPECT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
  EXPECT_EQ(next.body, "ok");
  EXPECT_TRUE(WaitFor([&] { return released.load(); }));
  EXPECT_EQ(releaseErr.rfind("http2: stream reset", 0), 0u) << releaseErr;
  EXPECT_EQ(server.accepted(), 1);
  curl_multi_remove_handle(multi, next.easy);
  curl_multi_cleanup(multi);
}

// Raw bytes that are not (or stop being) HTTP/2: the connection ends cleanly and no
// handler runs.
TEST(Http2Test, MalformedInputEndsTheConnection) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"garbage instead of a preface", std::string(100, '\xff')},
      {"garbage after the preface", preface + std::string(100, '\xff')},
      {"bad header block", preface + settings +
                               std::string("\x00\x00\x05\x01\x05\x00\x00\x00\x01", 9) +
                               std::string(5, '\xff')},
      {"frame cut short",
       preface + settings + std::string("\x00\x40\x00\x00\x00\x00\x00\x00\x01", 9) + "abc"},
  };
  std::atomic<int> calls{0};
  H2TestServer server([&](Request&, ResponseWriter&) { ++calls; },
                      ConnOptions{.readHeaderTimeout = 5s});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(server.WaitServed(++n));
    // The server has closed its side: reading ends (after any GOAWAY) without waiting.
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ssize_t r = 1;
    while (r > 0 && ::poll(&p, 1, 10000) == 1) r = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(r, 0);
    ::close(fd);
  }
  EXPECT_EQ(calls, 0);
}

// The preface and the first request must come within the request-header time-out; after
// that an idle connection stays open.
TEST(Http2Test, RequestHeaderTimeout) {
  constexpr auto kTimeout = 300ms;
  const Handler handler = [](Request&, ResponseWriter& w) { w.Write("ok", 2); };
  {
    H2TestServer server(handler, ConnOptions{.readHeaderTimeout = kTimeout});
    // Nothing at all, then only the preface and SETTINGS: both time out.
    const std::string openings[] = {
        "",
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33)};
    int n = 0;
    for (const std::string& opening : openings) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(server.port()));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      auto start = Clock::now();
      EXPECT_TRUE(server.WaitServed(++n));
      EXPECT_GE(Clock::now() - start, kTimeout - 50ms);
      ::close(fd);
    }
  }

  // A connection that has carried a request outlives the time-out while idle. (TLS:
  // this curl cannot reuse a cleartext prior-knowledge connection.)
  TestTls tls;
  H2TestServer server(handler, ConnOptions{.readHeaderTimeout = kTimeout}, &tls);
  Transfer t(server.Url("/a"));
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  std::this_thread::sleep_for(3 * kTimeout);  // idle on purpose: nothing to await
  EXPECT_EQ(server.served(), 0);
  curl_easy_setopt(t.easy, CURLOPT_URL, server.Url("/b").c_str());
  t.body.clear();
  t.Perform();
  EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
  EXPECT_EQ(t.body, "ok");
  long connects = -1;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);  // the same connection again
}

}  // namespace
}  // namespace vexlin::http
