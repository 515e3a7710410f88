// ServeHTTP2 driven by libcurl (HTTP/2 with prior knowledge over plain TCP) and by raw
// bytes, through a small TCP Conn of the test's own.
#include "internal/http/http2.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/http/http2_stats.h"
#include "internal/http/http2_testing.h"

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

// --- A client of the test's own: an nghttp2 client session over plain TCP ---

// Drives one HTTP/2 connection from the test's thread, frame by frame where a test needs
// it: what the session has to send goes out only when the test says so, and what comes
// back is recorded per stream.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    bool reset = false;  // RST_STREAM from the server
    uint32_t resetCode = 0;
    // The request body: sent as far as `upload` goes; it ends there when `uploadEnds`.
    std::string upload;
    size_t uploaded = 0;
    bool uploadEnds = true;
  };
  struct Options {
    std::vector<nghttp2_settings_entry> settings;
    bool manualWindow = false;  // the test sends every WINDOW_UPDATE itself
  };

  H2Client(int port, const Options& options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Every request goes out at once, whatever the server advertises.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    // Header blocks of any size go out: the server is the one to bound them.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    if (options.manualWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, options.settings.data(),
                            options.settings.size());
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request. With `body`, the request has one (of the given bytes so far) and
  // its headers do not end the stream; without, they do.
  int32_t Submit(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt, bool bodyEnds = true,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto stream = std::make_unique<Stream>();
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (body) {
      stream->upload = std::move(*body);
      stream->uploadEnds = bodyEnds;
      provider.source.ptr = stream.get();
      provider.read_callback = ReadUpload;
    }
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body ? &provider : nullptr, nullptr);
    EXPECT_GT(id, 0) << nghttp2_strerror(id);
    streams_[id] = std::move(stream);
    return id;
  }
  void Reset(int32_t id, uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void WindowUpdate(int32_t id, int32_t n) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
  }

  // Serializes what the session has to send, without writing it yet: frames collected
  // in several calls leave in one write.
  void Collect() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  void Send() {
    Collect();
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t w = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        break;  // the server has gone; what it sent is still read
      }
      off += static_cast<size_t>(w);
    }
    out_.clear();
  }
  // Sends and receives until `done` holds (true) or `limit` passes (false). The server
  // ending the connection ends the wait too.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    for (;;) {
      Send();
      if (done()) return true;
      if (ended_ || Clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[64 << 10];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        ended_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<size_t>(r)) < 0) {
        ended_ = true;
      }
    }
  }
  // Waits for the stream to close; returns its record.
  const Stream& Await(int32_t id, std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(Pump([&] { return streams_[id]->closed; }, limit)) << "stream " << id;
    return *streams_[id];
  }

  Stream& stream(int32_t id) { return *streams_.at(id); }
  nghttp2_session* session() { return session_; }
  bool ended() const { return ended_; }  // the server closed the connection
  bool goaway() const { return goaway_; }
  uint32_t goawayCode() const { return goawayCode_; }

 private:
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    Stream* s = static_cast<H2Client*>(self)->Find(frame->hd.stream_id);
    if (s != nullptr &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self) {
    if (Stream* s = static_cast<H2Client*>(self)->Find(id)) {
      s->body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* c = static_cast<H2Client*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      c->goawayCode_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (Stream* s = c->Find(frame->hd.stream_id)) {
        s->reset = true;
        s->resetCode = frame->rst_stream.error_code;
      }
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    if (Stream* s = static_cast<H2Client*>(self)->Find(id)) s->closed = true;
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->upload.size() - s->uploaded);
    std::memcpy(buf, s->upload.data() + s->uploaded, n);
    s->uploaded += n;
    if (s->uploaded == s->upload.size()) {
      if (s->uploadEnds) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  bool ended_ = false;
  bool goaway_ = false;
  uint32_t goawayCode_ = 0;
};

// Handler threads of HTTP/2 connections running now.
int64_t RunningHandlers() { return GetHttp2HandlerStats().running; }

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

// --- Bounds on what one client can hold ---

// How many lines of `log` contain every one of `parts`.
int LinesWith(const std::string& log, const std::vector<std::string>& parts) {
  int n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// A client that never opens its flow-control window: every response stops after its
// head. After the write time-out each such stream is reset, its handler's Write fails
// and its thread ends; meanwhile another connection is served, and the stalled
// connection itself serves on.
TEST(Http2Test, StalledResponsesAreReset) {
  constexpr int kStreams = 4;
  const int64_t runningBefore = RunningHandlers();
  std::mutex mu;
  std::vector<std::string> writeErrors;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/small") {
          EXPECT_FALSE(w.Write("ok", 2));
          return;
        }
        std::string big(1 << 20, 'z');
        base::Error err = w.Write(big.data(), big.size());
        std::lock_guard lock(mu);
        writeErrors.push_back(err ? err.text() : "no error");
      },
      ConnOptions{.writeTimeout = 300ms});
  testing::internal::CaptureStderr();
  H2Client stalled(server.port(), {.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}});
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(stalled.Submit("GET", "/big"));
  EXPECT_TRUE(stalled.Pump([&] {
    for (int32_t id : ids) {
      if (stalled.stream(id).status == 0) return false;
    }
    return true;
  }));

  Transfer other(server.Url("/small"));
  other.Perform();
  EXPECT_EQ(other.code, CURLE_OK) << curl_easy_strerror(other.code);
  EXPECT_EQ(other.body, "ok");

  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    const H2Client::Stream& s = stalled.Await(id);
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.reset);
    EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(s.body, "");
  }
  EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));

  // A stream given a window is served on the same connection. Its HEADERS go first:
  // a WINDOW_UPDATE may not open a stream.
  int32_t next = stalled.Submit("GET", "/small");
  stalled.Collect();
  stalled.WindowUpdate(next, 1024);
  const H2Client::Stream& n = stalled.Await(next);
  EXPECT_EQ(n.status, 200);
  EXPECT_EQ(n.body, "ok");

  std::string log = testing::internal::GetCapturedStderr();
  for (int32_t id : ids) {
    EXPECT_EQ(LinesWith(log, {"http2: stream " + std::to_string(id) + " from 127.0.0.1:",
                              " made no progress sending its response for 300ms; resetting it"}),
              1)
        << log;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(writeErrors,
            std::vector<std::string>(
                kStreams, "http2: stream made no progress sending its response for 300ms"));
}

// A request body that stops coming: the handler's Read fails after the body-read
// time-out and the stream is reset.
TEST(Http2Test, StalledRequestBodyIsReset) {
  const int64_t runningBefore = RunningHandlers();
  std::atomic<bool> done{false};
  size_t got = 0;
  std::string readErr, writeErr;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        BodyDigest d = ReadAll(*req.body, 64 << 10);
        got = d.n;
        readErr = d.err.text();
        base::Error err = w.Write("late", 4);
        writeErr = err.text();
        done = true;
      },
      ConnOptions{.bodyReadTimeout = 300ms});
  testing::internal::CaptureStderr();
  H2Client c(server.port(), {});
  int32_t id =
      c.Submit("PUT", "/upload", std::string(1000, 'b'), false, {{"content-length", "100000"}});
  const H2Client::Stream& s = c.Await(id);
  EXPECT_TRUE(s.reset);
  EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(readErr, "http2: no request body bytes for 300ms");
  EXPECT_FALSE(writeErr.empty());
  EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LinesWith(log, {"http2: stream 1 from 127.0.0.1:",
                            " sent no request body bytes for 300ms; resetting it"}),
            1)
      << log;
  EXPECT_EQ(GetHttp2BodyBufferStats().buffered, 0);
}

// A slow client that keeps taking bytes is never cut: it opens its window by 8 KiB every
// 100 ms, so that the one 160 KiB Write takes about twice the write time-out.
TEST(Http2Test, SlowButMovingResponseIsNotCut) {
  constexpr auto kWriteTimeout = 1s;
  constexpr int32_t kStep = 8 << 10;
  const std::string body = Pattern(160 << 10, 7);
  std::atomic<bool> done{false};
  base::Error writeErr;
  H2TestServer server(
      [&](Request&, ResponseWriter& w) {
        w.header().Set("Content-Length", std::to_string(body.size()));
        writeErr = w.Write(body.data(), body.size());
        done = true;
      },
      ConnOptions{.writeTimeout = kWriteTimeout});
  H2Client c(server.port(),
             {.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, .manualWindow = true});
  int32_t id = c.Submit("GET", "/slow");
  c.Collect();  // the HEADERS before any WINDOW_UPDATE for the stream
  auto start = Clock::now();
  while (!c.stream(id).closed && !c.ended() && Clock::now() - start < 60s) {
    c.WindowUpdate(id, kStep);
    c.WindowUpdate(0, kStep);
    c.Pump([] { return false; }, 100ms);
  }
  const H2Client::Stream& s = c.stream(id);
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(s.reset) << s.resetCode;
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.body == body) << s.body.size() << " bytes";
  EXPECT_GT(Clock::now() - start, kWriteTimeout);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_FALSE(writeErr) << writeErr.text();
}

// Streams beyond 128 are refused, not queued: those opened all at once while 128 wait
// for their handlers, and those opened while the handlers of 128 streams the client has
// reset still run.
TEST(Http2Test, StreamsBeyondTheLimitAreRefused) {
  constexpr int kLimit = 128;
  for (bool resetFirst : {false, true}) {
    SCOPED_TRACE(resetFirst ? "after resets" : "all at once");
    const int64_t startedBefore = GetHttp2HandlerStats().started;
    const int64_t runningBefore = RunningHandlers();
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
    H2TestServer server([&](Request&, ResponseWriter& w) {
      {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
      }
      w.Write("ok", 2);
    });
    auto arrivedCount = [&] {
      std::lock_guard lock(mu);
      return arrived;
    };
    H2Client c(server.port(), {});
    std::vector<int32_t> first, extra;
    for (int i = 0; i < kLimit; ++i) first.push_back(c.Submit("GET", "/s"));
    if (!resetFirst) {
      // In the same write: the client has not seen the server's SETTINGS yet.
      for (int i = 0; i < 2; ++i) extra.push_back(c.Submit("GET", "/extra"));
    }
    c.Send();
    EXPECT_TRUE(c.Pump([&] { return arrivedCount() == kLimit; }));
    if (resetFirst) {
      for (int32_t id : first) c.Reset(id, NGHTTP2_CANCEL);
      for (int i = 0; i < 2; ++i) extra.push_back(c.Submit("GET", "/extra"));
    }
    for (int32_t id : extra) {
      SCOPED_TRACE(id);
      const H2Client::Stream& s = c.Await(id);
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
      EXPECT_EQ(s.status, 0);
    }
    EXPECT_EQ(GetHttp2HandlerStats().started - startedBefore, kLimit);
    EXPECT_EQ(arrivedCount(), kLimit);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    if (!resetFirst) {
      for (int32_t id : first) {
        const H2Client::Stream& s = c.Await(id);
        EXPECT_EQ(s.status, 200);
        EXPECT_EQ(s.body, "ok");
      }
    } else {
      // Once the handlers have returned, their places are free again.
      EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
      const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, "ok");
    }
    EXPECT_FALSE(c.goaway());
  }
}

// A stream reset in the same write as its HEADERS never starts a handler, with a body
// to come or without.
TEST(Http2Test, StreamResetBeforeItsHandlerStartsNone) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    ReadAll(*req.body);
    w.Write(req.path.data(), req.path.size());
  });
  const int64_t startedBefore = GetHttp2HandlerStats().started;
  H2Client c(server.port(), {});
  for (int i = 0; i < 3; ++i) {
    for (bool withBody : {false, true}) {
      int32_t id =
          withBody ? c.Submit("PUT", "/put", std::string(), false) : c.Submit("GET", "/get");
      c.Collect();  // HEADERS, then RST_STREAM, in one write
      c.Reset(id, NGHTTP2_CANCEL);
    }
  }
  c.Send();
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "/after");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(GetHttp2HandlerStats().started - startedBefore, 1);
}

// A request header list over 64 KiB resets its stream before any handler sees it; one
// just under passes; the connection serves on.
TEST(Http2Test, HeaderListOver64KiBIsRefused) {
  std::atomic<int> calls{0};
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    ++calls;
    std::string n = std::to_string(req.header.fields().size());
    w.Write(n.data(), n.size());
  });
  struct Case {
    const char* name;
    int fields;  // of 8 KiB each
    bool refused;
  };
  const Case cases[] = {{"56 KiB", 7, false}, {"72 KiB", 9, true}};
  H2Client c(server.port(), {});
  int wantCalls = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 0; i < k.fields; ++i) {
      extra.emplace_back("x-fill-" + std::to_string(i), std::string(8 << 10, 'a' + i));
    }
    const H2Client::Stream& s = c.Await(c.Submit("GET", "/h", std::nullopt, true, extra));
    if (k.refused) {
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
      EXPECT_EQ(s.status, 0);
    } else {
      ++wantCalls;
      EXPECT_FALSE(s.reset);
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, std::to_string(k.fields + 1));  // and Host
    }
    EXPECT_EQ(calls, wantCalls);
  }
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/after"));
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(c.goaway());
}

// A connection with no open stream for the idle time-out ends with GOAWAY NO_ERROR and
// no log line; one whose stream takes longer than that does not.
TEST(Http2Test, IdleConnectionIsClosed) {
  constexpr auto kIdle = 300ms;
  H2TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/slow") std::this_thread::sleep_for(2 * kIdle);
        w.Write("ok", 2);
      },
      ConnOptions{.idleTimeout = kIdle});
  testing::internal::CaptureStderr();
  H2Client c(server.port(), {});
  const H2Client::Stream& s = c.Await(c.Submit("GET", "/slow"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "ok");
  EXPECT_FALSE(c.goaway());
  auto idleFrom = Clock::now();
  EXPECT_TRUE(c.Pump([&] { return c.ended(); }));
  EXPECT_GE(Clock::now() - idleFrom, kIdle - 50ms);
  EXPECT_TRUE(c.goaway());
  EXPECT_EQ(c.goawayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server.WaitServed(1));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LinesWith(log, {"http2:"}), 0) << log;
}

// A failure anywhere in the connection's own code (a session callback, starting a
// handler) or an exception from a handler ends that stream only; a failure that leaves
// the connection in doubt ends the connection. The process goes on either way.
std::atomic<const char*> faultAt{""};
std::atomic<bool> faultFired{false};
void InjectFault(const char* where, int32_t stream) {
  if (stream == 1 && std::strcmp(where, faultAt.load()) == 0 && !faultFired.exchange(true)) {
    throw std::runtime_error("injected failure");
  }
}

TEST(Http2Test, FailuresStayWithTheirStream) {
  struct Case {
    const char* where;
    int resetCode;  // -1: the connection ends
  };
  const Case cases[] = {
      {"on_begin_headers", NGHTTP2_INTERNAL_ERROR},
      {"on_header", NGHTTP2_INTERNAL_ERROR},
      {"on_frame_recv", NGHTTP2_INTERNAL_ERROR},
      {"on_data_chunk_recv", NGHTTP2_INTERNAL_ERROR},
      {"read_body", NGHTTP2_INTERNAL_ERROR},
      {"send_data", NGHTTP2_INTERNAL_ERROR},
      {"start_handler", NGHTTP2_REFUSED_STREAM},
      {"handler", NGHTTP2_INTERNAL_ERROR},
      {"on_stream_close", -1},
  };
  const int64_t runningBefore = RunningHandlers();
  H2TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.path == "/victim" && std::strcmp(faultAt.load(), "handler") == 0) {
      faultFired = true;
      throw std::runtime_error("injected failure");
    }
    BodyDigest d = ReadAll(*req.body);
    std::string n = "n=" + std::to_string(d.n);
    w.Write(n.data(), n.size());
  });
  SetHttp2FaultHookForTesting(InjectFault);
  int connections = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    faultAt = k.where;
    faultFired = false;
    testing::internal::CaptureStderr();
    H2Client c(server.port(), {});
    ++connections;
    int32_t victim = c.Submit("PUT", "/victim", std::string(1000, 'v'));
    EXPECT_EQ(victim, 1);
    if (k.resetCode >= 0) {
      const H2Client::Stream& s = c.Await(victim);
      EXPECT_TRUE(s.reset);
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(k.resetCode));
      const H2Client::Stream& next = c.Await(c.Submit("GET", "/next"));
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "n=0");
      EXPECT_FALSE(c.goaway());
    } else {
      EXPECT_TRUE(c.Pump([&] { return c.ended(); }));
      EXPECT_TRUE(server.WaitServed(1));
    }
    EXPECT_TRUE(WaitFor([&] { return RunningHandlers() == runningBefore; }));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(faultFired);
    EXPECT_EQ(LinesWith(log, {"http2: ", "injected failure"}), 1) << log;
  }
  SetHttp2FaultHookForTesting(nullptr);
}

}  // namespace
}  // namespace vexlin::http
