// e2e_client: the load generator of bench/e2e_bench.sh. One thread drives a libcurl multi
// handle; a fixed number of transfers stay in flight, each moving one range of the image.
//
//   e2e_client get URL SIZE CONC [--h2] [--chunk=N] [--repeat=R] [--transfers=T]
//                                                     download SIZE bytes in ranges, R times
//                                                     over; with T, URL is a prefix and the
//                                                     ranges go in turn to URL0 .. URL<T-1>
//   e2e_client put URL FILE CONC [--h2] [--chunk=N]   upload FILE in ranges by PUT; an https://
//                                                     URL goes through libcurl, HTTP/1.1 over
//                                                     CONC connections or (--h2) CONC streams
//                                                     on one connection
//   e2e_client sum FILE [--chunk=N] [--repeat=R]      the checksum of FILE (R downloads of it)
//   e2e_client register BASE PREFIX COUNT SIZE NBD_URI --token=T
//                                                     registers download transfers PREFIX0 ..
//                                                     PREFIX<COUNT-1> one after another
//   e2e_client latency BASE SIZE NBD_URI --token=T [--seconds=S] [--interval-ms=I]
//                                                     until SIGTERM (or S seconds): a health
//                                                     request, then a new registration, then
//                                                     a pause of I ms (default 5), over and
//                                                     over, one request at a time
//   e2e_client keyed SRC DST --key=K                  DST = SRC with every byte XOR-ed with
//                                                     the byte of the 64-bit key K at its
//                                                     position (little endian)
//
// get and put print "MB/s=... secs=... bytes=... cpu=<client CPU s> sum=<hex> busy=<503s>" (sum 0
// for put); sum prints "sum=<hex>". The checksum is position-aware: every range is hashed with its
// offset as seed and the range hashes are added, so ranges may finish in any order but a byte in
// the wrong place changes the result. get and sum must use the same --chunk. A keyed copy per
// upload pass makes each pass write different data, so a read-back proves that this pass's bytes
// arrived.
//
// A download answered 503 (the agent's data budget is spent) is asked again after its
// Retry-After; busy= counts those answers. register and latency print request counts and
// latencies (p50, p99, max in ms); BASE is the agent's http:// or https:// root.
//
// get uses libcurl's multi interface on one thread. put to an http:// URL speaks HTTP/1.1
// itself, one thread and one keep-alive connection per concurrent request, and sends each body
// with sendfile(2) from the file: a client that copied every byte through a read callback would
// measure itself. put to an https:// URL uses libcurl's multi interface on one thread, each body
// handed over from the mapped file without a copy of the client's own (TLS copies it anyway).
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Avalanche(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

uint64_t Load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Hash of one range: four independent lanes over 32-byte blocks (so the multiplies overlap),
// with a carry for blocks split across callbacks.
class RangeHash {
 public:
  explicit RangeHash(uint64_t offset = 0) {
    for (int i = 0; i < 4; ++i) lane_[i] = Avalanche(offset + 0x100000001b3ull * (i + 1));
  }

  void Update(const unsigned char* p, size_t n) {
    count_ += n;
    if (carried_ > 0) {
      size_t take = std::min<size_t>(n, sizeof carry_ - carried_);
      std::memcpy(carry_ + carried_, p, take);
      carried_ += take;
      p += take;
      n -= take;
      if (carried_ < sizeof carry_) return;
      Block(carry_);
      carried_ = 0;
    }
    // Lanes in locals: the byte pointer may alias the members, which would force a store and
    // a reload of every lane per block.
    uint64_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
    for (; n >= 32; p += 32, n -= 32) {
      a = Round(a, Load64(p));
      b = Round(b, Load64(p + 8));
      c = Round(c, Load64(p + 16));
      d = Round(d, Load64(p + 24));
    }
    lane_[0] = a, lane_[1] = b, lane_[2] = c, lane_[3] = d;
    std::memcpy(carry_, p, n);
    carried_ = n;
  }

  uint64_t Final() {
    if (carried_ > 0) {
      std::memset(carry_ + carried_, 0, sizeof carry_ - carried_);
      Block(carry_);
    }
    uint64_t h = Rotl(lane_[0], 1) + Rotl(lane_[1], 7) + Rotl(lane_[2], 12) + Rotl(lane_[3], 18);
    return Avalanche(h ^ count_ * kPrime2);
  }

 private:
  static uint64_t Round(uint64_t acc, uint64_t w) { return Rotl(acc + w * kPrime2, 31) * kPrime1; }
  void Block(const unsigned char* p) {
    lane_[0] = Round(lane_[0], Load64(p));
    lane_[1] = Round(lane_[1], Load64(p + 8));
    lane_[2] = Round(lane_[2], Load64(p + 16));
    lane_[3] = Round(lane_[3], Load64(p + 24));
  }

  uint64_t lane_[4];
  uint64_t count_ = 0;
  unsigned char carry_[32];
  size_t carried_ = 0;
};

// Copies n bytes of the source at absolute position pos, XOR-ed with the key's bytes.
void KeyedCopy(unsigned char* dst, const unsigned char* src, size_t n, uint64_t pos, uint64_t key) {
  if (key == 0) {
    std::memcpy(dst, src, n);
    return;
  }
  size_t i = 0;
  for (; i < n && (pos + i) % 8 != 0; ++i) dst[i] = src[i] ^ uint8_t(key >> (8 * ((pos + i) % 8)));
  for (; i + 8 <= n; i += 8) {
    uint64_t w = Load64(src + i) ^ key;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ uint8_t(key >> (8 * ((pos + i) % 8)));
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

struct Mapped {
  const unsigned char* data = nullptr;
  int64_t size = 0;
};

Mapped MapFile(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) Fail(std::string("open ") + path + ": " + std::strerror(errno));
  struct stat st {};
  fstat(fd, &st);
  void* p = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) Fail(std::string("mmap ") + path + ": " + std::strerror(errno));
  return {static_cast<const unsigned char*>(p), st.st_size};
}

struct Options {
  std::vector<std::string> args;
  bool h2 = false;
  int64_t chunk = 8 << 20;
  uint64_t key = 0;
  int64_t repeat = 1;
  int transfers = 0;
  std::string token;
  double seconds = 0;
  int intervalMs = 5;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--h2")
      o.h2 = true;
    else if (a.starts_with("--chunk="))
      o.chunk = std::strtoll(argv[i] + 8, nullptr, 10);
    else if (a.starts_with("--key="))
      o.key = std::strtoull(argv[i] + 6, nullptr, 0);
    else if (a.starts_with("--repeat="))
      o.repeat = std::strtoll(argv[i] + 9, nullptr, 10);
    else if (a.starts_with("--transfers="))
      o.transfers = std::atoi(argv[i] + 12);
    else if (a.starts_with("--token="))
      o.token = argv[i] + 8;
    else if (a.starts_with("--seconds="))
      o.seconds = std::strtod(argv[i] + 10, nullptr);
    else if (a.starts_with("--interval-ms="))
      o.intervalMs = std::atoi(argv[i] + 14);
    else
      o.args.emplace_back(a);
  }
  if (o.chunk <= 0) Fail("bad --chunk");
  if (o.repeat <= 0) Fail("bad --repeat");
  if (o.transfers < 0) Fail("bad --transfers");
  return o;
}

// One transfer in flight: the range it moves and what has arrived or been sent. A range
// turned away with 503 waits in its slot until `due`, then is asked again.
struct Slot {
  CURL* easy = nullptr;
  int64_t offset = 0, length = 0, moved = 0;
  std::string url;
  std::chrono::steady_clock::time_point due;
  RangeHash hash;
};

size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  s->hash.Update(reinterpret_cast<unsigned char*>(p), size * n);
  s->moved += size * n;
  return size * n;
}

// The client's own CPU time, so the script can show that the client was not the limit.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Report(int64_t total, double secs, double cpu, uint64_t sum, int64_t busy = 0) {
  std::printf("MB/s=%.1f secs=%.3f bytes=%" PRId64 " cpu=%.3f sum=%016" PRIx64 " busy=%" PRId64
              "\n",
              total / 1e6 / secs, secs, total, cpu, sum, busy);
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Downloads the whole image, o.repeat times over, through CONC slots; prints the figures and
// the sum of the range hashes.
void Get(const Options& o, const std::string& url, int64_t size, int conc) {
  using Clock = std::chrono::steady_clock;
  const int64_t total = size * o.repeat;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, o.h2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(o.h2 ? 1 : conc));
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(o.h2 ? 1 : conc));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(conc));

  std::vector<Slot> slots(conc);
  std::vector<Slot*> waiting;  // turned away with 503, asked again once due
  int64_t next = 0;            // position in the o.repeat images laid end to end
  int64_t ranges = 0;
  int64_t busyAnswers = 0;
  int active = 0;
  uint64_t sum = 0;
  auto launch = [&](Slot& s) {
    std::string range = std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1);
    s.moved = 0;
    s.hash = RangeHash(uint64_t(s.offset));
    curl_easy_setopt(s.easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_RANGE, range.c_str());
    curl_multi_add_handle(multi, s.easy);
    ++active;
  };
  auto start = [&](Slot& s) {
    s.offset = next % size;
    s.length = std::min(o.chunk, size - s.offset);
    next += s.length;
    s.url = o.transfers > 0 ? url + std::to_string(ranges % o.transfers) : url;
    ++ranges;
    launch(s);
  };

  for (auto& s : slots) {
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(s.easy, CURLOPT_HTTP_VERSION,
                     long(o.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(s.easy, CURLOPT_PIPEWAIT, long(o.h2));
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 0L);  // self-signed certificates
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(s.easy, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
  }

  const double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (auto& s : slots)
    if (next < total) start(s);
  while (active > 0 || !waiting.empty()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) Fail("curl_multi_perform");
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      for (auto& c : slots)
        if (c.easy == m->easy_handle) s = &c;
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (m->data.result != CURLE_OK)
        Fail("range at " + std::to_string(s->offset) + ": " + curl_easy_strerror(m->data.result));
      curl_multi_remove_handle(multi, s->easy);
      --active;
      if (code == 503) {
        curl_off_t after = 0;
        curl_easy_getinfo(s->easy, CURLINFO_RETRY_AFTER, &after);
        s->due = Clock::now() + std::chrono::seconds(std::max<curl_off_t>(after, 0));
        waiting.push_back(s);
        ++busyAnswers;
        continue;
      }
      if (code != 206)
        Fail("range at " + std::to_string(s->offset) + ": status " + std::to_string(code));
      if (s->moved != s->length)
        Fail("range at " + std::to_string(s->offset) + ": moved " + std::to_string(s->moved) +
             " of " + std::to_string(s->length) + " bytes");
      sum += s->hash.Final();
      if (next < total) start(*s);
    }
    // Ranges whose Retry-After has passed go out again; the poll wakes for the next one.
    auto now = Clock::now();
    auto wake = now + std::chrono::seconds(1);
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i]->due <= now) {
        launch(*waiting[i]);
        waiting[i] = waiting.back();
        waiting.pop_back();
      } else {
        wake = std::min(wake, waiting[i++]->due);
      }
    }
    int pollMs = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    if (active > 0 && curl_multi_poll(multi, nullptr, 0, pollMs, nullptr) != CURLM_OK)
      Fail("curl_multi_poll");
    if (active == 0 && !waiting.empty()) std::this_thread::sleep_until(wake);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  for (auto& s : slots) {
    curl_easy_cleanup(s.easy);
  }
  curl_multi_cleanup(multi);
  Report(total, secs, CpuSeconds() - cpu0, sum, busyAnswers);
}

// The checksum a download of the file would print.
uint64_t FileSum(const Mapped& m, const Options& o) {
  uint64_t sum = 0;
  for (int64_t off = 0; off < m.size; off += o.chunk) {
    RangeHash h(off);
    h.Update(m.data + off, std::min(o.chunk, m.size - off));
    sum += h.Final();
  }
  return sum;
}

// Writes the keyed copy of `m` to `path`.
void WriteKeyed(const Mapped& m, const char* path, uint64_t key) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail(std::string("open ") + path + ": " + std::strerror(errno));
  std::vector<unsigned char> buf(1 << 20);
  for (int64_t off = 0; off < m.size; off += buf.size()) {
    size_t n = std::min<int64_t>(buf.size(), m.size - off);
    KeyedCopy(buf.data(), m.data + off, n, off, key);
    if (!WriteAll(fd, buf.data(), n))
      Fail(std::string("write ") + path + ": " + std::strerror(errno));
  }
  if (close(fd) != 0) Fail(std::string("close ") + path + ": " + std::strerror(errno));
}

// Administrative requests, one at a time on one keep-alive connection.
class AdminClient {
 public:
  AdminClient(std::string base, const std::string& token) : base_(std::move(base)) {
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, ("X-Vexlin-Admin-Token: " + token).c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);  // self-signed certificates
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Discard);
  }
  ~AdminClient() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // GET base+path; fails unless the answer is 2xx.
  void Get(const std::string& path) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    Perform(path);
  }
  // POST base+path with a JSON body; fails unless the answer is 2xx.
  void Post(const std::string& path, const std::string& body) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    Perform(path);
  }

 private:
  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
  void Perform(const std::string& path) {
    std::string url = base_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(easy_);
    if (rc != CURLE_OK) Fail(path + ": " + curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code / 100 != 2) Fail(path + ": status " + std::to_string(code));
  }

  std::string base_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

std::string DescriptorBody(int64_t size, const std::string& nbdUri) {
  return R"({"direction":"download","size":)" + std::to_string(size) + R"(,"nbd_uri":")" + nbdUri +
         R"("})";
}

// Times one request in milliseconds.
template <typename F>
double TimeMs(F&& request) {
  auto t0 = std::chrono::steady_clock::now();
  request();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Prints "<name>_n=... <name>_p50_ms=... <name>_p99_ms=... <name>_max_ms=..." (nearest rank).
void PrintLatencies(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double q) {
    if (ms.empty()) return 0.0;
    size_t i = size_t(std::ceil(q * double(ms.size())));
    return ms[std::clamp<size_t>(i, 1, ms.size()) - 1];
  };
  std::printf("%s_n=%zu %s_p50_ms=%.2f %s_p99_ms=%.2f %s_max_ms=%.2f ", name, ms.size(), name,
              rank(0.50), name, rank(0.99), name, ms.empty() ? 0.0 : ms.back());
}

// Registers COUNT download transfers PREFIX0 .. PREFIX<COUNT-1>; prints their rate and
// latencies.
void Register(const Options& o, const std::string& base, const std::string& prefix, int64_t count,
              int64_t size, const std::string& nbdUri) {
  AdminClient admin(base, o.token);
  const std::string body = DescriptorBody(size, nbdUri);
  std::vector<double> ms;
  ms.reserve(size_t(count));
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) {
    ms.push_back(TimeMs([&] {
      admin.Post("/internal/agent/transfers/" + prefix + std::to_string(i) + "/descriptor", body);
    }));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("per_s=%.0f secs=%.3f ", double(count) / secs, secs);
  PrintLatencies("reg", std::move(ms));
  std::printf("\n");
}

volatile std::sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

// A health request, then a new registration, then a pause, until SIGTERM or o.seconds;
// prints the latencies of each kind. The pause keeps the probes a light load, as a
// management plane's would be, beside whatever the agent is doing.
void Latency(const Options& o, const std::string& base, int64_t size, const std::string& nbdUri) {
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  AdminClient admin(base, o.token);
  const std::string body = DescriptorBody(size, nbdUri);
  const std::string prefix = "/internal/agent/transfers/probe" + std::to_string(getpid()) + "-";
  std::vector<double> health, reg;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
  for (int64_t i = 0; stopRequested == 0; ++i) {
    if (o.seconds > 0 && std::chrono::steady_clock::now() >= end) break;
    health.push_back(TimeMs([&] { admin.Get("/internal/agent/health"); }));
    reg.push_back(TimeMs([&] { admin.Post(prefix + std::to_string(i) + "/descriptor", body); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
  }
  PrintLatencies("health", std::move(health));
  PrintLatencies("reg", std::move(reg));
  std::printf("\n");
}

// An http:// URL taken apart: where to connect and what to ask for.
struct Target {
  std::string host, port, path, hostHeader;
};

Target ParseHttpUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) Fail("put needs an http:// URL: " + url);
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  Target t;
  t.hostHeader = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = t.hostHeader.rfind(':');
  t.host = t.hostHeader.substr(0, colon);
  t.port = colon == std::string::npos ? "80" : t.hostHeader.substr(colon + 1);
  return t;
}

int DialTcp(const Target& t) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res) != 0) Fail("resolve " + t.host);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Fail("connect " + t.hostHeader + ": " + std::strerror(errno));
  }
  freeaddrinfo(res);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One PUT connection's loop: takes the next range until none is left. Each request is the head
// (held back with MSG_MORE), the body by sendfile, then the answer, which must be a 200 with a
// Content-Length body; a "Connection: close" answer makes the next request dial again.
void PutLoop(const Target& t, int file, int64_t total, int64_t chunk, std::atomic<int64_t>& next) {
  int fd = -1;
  std::string in;
  for (;;) {
    int64_t offset = next.fetch_add(chunk);
    if (offset >= total) break;
    int64_t length = std::min(chunk, total - offset);
    if (fd < 0) fd = DialTcp(t);
    std::string head = "PUT " + t.path + " HTTP/1.1\r\nHost: " + t.hostHeader +
                       "\r\nContent-Length: " + std::to_string(length) +
                       "\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
                       std::to_string(offset + length - 1) + "/" + std::to_string(total) +
                       "\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL) != ssize_t(head.size())) {
      Fail("send at " + std::to_string(offset) + ": " + std::strerror(errno));
    }
    off_t pos = offset;
    for (int64_t left = length; left > 0;) {
      ssize_t n = sendfile(fd, file, &pos, size_t(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("sendfile at " + std::to_string(offset) + ": " + std::strerror(errno));
      left -= n;
    }
    // The answer: the head, then as many body bytes as it declares.
    in.clear();
    size_t end;
    char buf[4096];
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("no answer for the range at " + std::to_string(offset));
      in.append(buf, size_t(n));
    }
    std::string headText = in.substr(0, end + 2);
    for (char& c : headText) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (headText.compare(0, 13, "http/1.1 200 ") != 0) {
      Fail("range at " + std::to_string(offset) + ": " + in.substr(0, in.find('\r')));
    }
    size_t cl = headText.find("\r\ncontent-length:");
    if (cl == std::string::npos) Fail("answer without Content-Length");
    size_t bodyLen = std::strtoull(headText.c_str() + cl + 17, nullptr, 10);
    size_t have = in.size() - (end + 4);
    while (have < bodyLen) {
      ssize_t n = recv(fd, buf, std::min(sizeof buf, bodyLen - have), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("short answer body");
      have += size_t(n);
    }
    if (headText.find("\r\nconnection: close\r\n") != std::string::npos) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Uploads FILE whole in ranges through libcurl (https://): CONC PUTs in flight, over as many
// HTTP/1.1 connections or (--h2) as streams of one HTTP/2 connection; prints the figures.
void PutCurl(const Options& o, const std::string& url, const char* path, int conc) {
  const Mapped m = MapFile(path);
  const int64_t total = m.size;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, o.h2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(o.h2 ? 1 : conc));
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(o.h2 ? 1 : conc));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(conc));
  struct Put {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    int64_t offset = 0;
  };
  std::vector<Put> puts(conc);
  int64_t next = 0;
  int active = 0;
  auto start = [&](Put& p) {
    p.offset = next;
    const int64_t length = std::min(o.chunk, total - next);
    next += length;
    curl_slist_free_all(p.headers);
    const std::string range = "Content-Range: bytes " + std::to_string(p.offset) + "-" +
                              std::to_string(p.offset + length - 1) + "/" + std::to_string(total);
    p.headers = curl_slist_append(nullptr, range.c_str());
    p.headers = curl_slist_append(p.headers, "Expect:");
    p.headers = curl_slist_append(p.headers, "Content-Type:");
    curl_easy_setopt(p.easy, CURLOPT_HTTPHEADER, p.headers);
    curl_easy_setopt(p.easy, CURLOPT_POSTFIELDS, m.data + p.offset);
    curl_easy_setopt(p.easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
    curl_multi_add_handle(multi, p.easy);
    ++active;
  };
  for (auto& p : puts) {
    p.easy = curl_easy_init();
    curl_easy_setopt(p.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p.easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(p.easy, CURLOPT_HTTP_VERSION,
                     long(o.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(p.easy, CURLOPT_PIPEWAIT, long(o.h2));
    curl_easy_setopt(p.easy, CURLOPT_SSL_VERIFYPEER, 0L);  // self-signed certificates
    curl_easy_setopt(p.easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(p.easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(p.easy, CURLOPT_WRITEFUNCTION, DiscardBody);
  }
  const double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (auto& p : puts)
    if (next < total) start(p);
  while (active > 0) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) Fail("curl_multi_perform");
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Put* p = nullptr;
      for (auto& c : puts)
        if (c.easy == msg->easy_handle) p = &c;
      long code = 0;
      curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
      if (msg->data.result != CURLE_OK)
        Fail("range at " + std::to_string(p->offset) + ": " + curl_easy_strerror(msg->data.result));
      if (code != 200)
        Fail("range at " + std::to_string(p->offset) + ": status " + std::to_string(code));
      curl_multi_remove_handle(multi, p->easy);
      --active;
      if (next < total) start(*p);
    }
    if (active > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
      Fail("curl_multi_poll");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& p : puts) {
    curl_easy_cleanup(p.easy);
    curl_slist_free_all(p.headers);
  }
  curl_multi_cleanup(multi);
  Report(total, secs, CpuSeconds() - cpu0, 0);
}

// Uploads FILE whole in ranges over CONC connections; prints the figures.
void Put(const Options& o, const std::string& url, const char* path, int conc) {
  Target t = ParseHttpUrl(url);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) Fail(std::string("open ") + path + ": " + std::strerror(errno));
  struct stat st {};
  fstat(file, &st);
  const int64_t total = st.st_size;
  std::atomic<int64_t> next{0};
  const double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conc; ++i) {
    threads.emplace_back([&] { PutLoop(t, file, total, o.chunk, next); });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report(total, secs, CpuSeconds() - cpu0, 0);
  close(file);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  const auto& a = o.args;
  if (a.size() == 2 && a[0] == "sum") {
    Mapped m = MapFile(a[1].c_str());
    std::printf("sum=%016" PRIx64 "\n", FileSum(m, o) * uint64_t(o.repeat));
    return 0;
  }
  if (a.size() == 6 && a[0] == "register" && !o.token.empty()) {
    curl_global_init(CURL_GLOBAL_ALL);
    Register(o, a[1], a[2], std::strtoll(a[3].c_str(), nullptr, 10),
             std::strtoll(a[4].c_str(), nullptr, 10), a[5]);
    curl_global_cleanup();
    return 0;
  }
  if (a.size() == 4 && a[0] == "latency" && !o.token.empty()) {
    curl_global_init(CURL_GLOBAL_ALL);
    Latency(o, a[1], std::strtoll(a[2].c_str(), nullptr, 10), a[3]);
    curl_global_cleanup();
    return 0;
  }
  if (a.size() == 3 && a[0] == "keyed" && o.key != 0) {
    WriteKeyed(MapFile(a[1].c_str()), a[2].c_str(), o.key);
    return 0;
  }
  if (a.size() != 4 || (a[0] != "get" && a[0] != "put")) {
    std::fprintf(stderr,
                 "usage: e2e_client get URL SIZE CONC [--h2] [--chunk=N] [--repeat=R] "
                 "[--transfers=T]\n"
                 "       e2e_client put URL FILE CONC [--h2] [--chunk=N]\n"
                 "       e2e_client sum FILE [--chunk=N] [--repeat=R]\n"
                 "       e2e_client keyed SRC DST --key=K\n"
                 "       e2e_client register BASE PREFIX COUNT SIZE NBD_URI --token=T\n"
                 "       e2e_client latency BASE SIZE NBD_URI --token=T [--seconds=S] "
                 "[--interval-ms=I]\n");
    return 2;
  }
  int conc = std::atoi(a[3].c_str());
  if (conc <= 0) Fail("bad CONC");
  if (a[0] == "put" && a[1].starts_with("https://")) {
    curl_global_init(CURL_GLOBAL_ALL);
    PutCurl(o, a[1], a[2].c_str(), conc);
    curl_global_cleanup();
    return 0;
  }
  if (a[0] == "put") {
    Put(o, a[1], a[2].c_str(), conc);
    return 0;
  }
  int64_t size = std::strtoll(a[2].c_str(), nullptr, 10);
  if (size <= 0) Fail("bad SIZE");
  curl_global_init(CURL_GLOBAL_ALL);
  Get(o, a[1], size, conc);
  curl_global_cleanup();
  return 0;
}
