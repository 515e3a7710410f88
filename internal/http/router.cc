#include "internal/http/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/http/request_target.h"

namespace vexlin::http {
namespace {

// "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "", so a trailing slash makes one more piece
// and the two do not match the same pattern. The pieces are views into `path`, which must outlive
// them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Holds the status back until the first body byte (or the end of the request), so
// that the fault guard can still turn an unsent answer into a 500.
class GuardedWriter : public ResponseWriter {
 public:
  explicit GuardedWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!committed_) status_ = status;
  }
  base::Error Write(const char* data, size_t n) override {
    Commit();
    return inner_.Write(data, n);
  }
  bool HeadSent() const override { return committed_; }
  int Status() const override { return status_ != 0 || !committed_ ? status_ : 200; }
  bool ClientGone() const override { return inner_.ClientGone(); }
  void Cut() override { inner_.Cut(); }
  bool WasCut() const override { return inner_.WasCut(); }

  void Commit() {
    if (committed_) return;
    committed_ = true;
    inner_.WriteHeader(status_ == 0 ? 200 : status_);
  }
  // Replaces an answer that has not gone out by a bodiless one with `status`.
  void Replace(int status) {
    // Call this only while HeadSent() is false. The old Content-Length has to go, as it would
    // promise bytes that never follow; other header fields stay.
    status_ = status;
    inner_.Header().Del("Content-Length");
  }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  bool committed_ = false;
};

void WriteToStderr(std::string_view entry) {
  // write may take only part of an entry, so the lock spans the whole loop to keep entries of
  // different threads from mixing.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Timestamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  // localtime_r fills a local struct, where localtime would share one buffer between connection
  // threads.
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Trace() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out;
  // The strings lie in one allocated block, so a single free releases them. When it is null, each
  // frame is shown as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

// The request's line and header lines with the credentials shown as "*".
std::string RedactedRequest(const Request& r) {
  std::string query;
  ForEachQueryPair(r.rawQuery, [&](std::string_view pair) {
    if (!query.empty()) query += "&";
    // Decoded as the admin check decodes it: "%61dmin_token" is the same key.
    if (QueryUnescape(QueryPairName(pair)) == "admin_token") {
      query += "admin_token=*";
    } else {
      query += pair;
    }
    return true;
  });
  // The target's own query is cut off, and the masked copy built above takes its place.
  std::string target = r.target.substr(0, r.target.find('?'));
  if (!r.rawQuery.empty()) target += "?" + query;
  std::string out = r.method + " " + target + " " + r.proto + "\r\n";
  for (const auto& [name, value] : r.header.Fields()) {
    // Header names are compared without regard to case, so "authorization" is masked too.
    bool secret = ::strcasecmp(name.c_str(), "Authorization") == 0 ||
                  ::strcasecmp(name.c_str(), "X-Vexlin-Admin-Token") == 0;
    out += name + ": " + (secret ? std::string("*") : value) + "\r\n";
  }
  return out;
}

bool IsBrokenConnection(const std::string& text) {
  std::string lower = base::AsciiLower(text);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

// Raises WriteFault like the response helpers, so it has to run inside Guard.
void PlainAnswer(Context& c, int status, std::string_view body) {
  c.writer.Header().Set("Content-Type", "text/plain");
  c.writer.Header().Set("Content-Length", std::to_string(body.size()));
  c.writer.WriteHeader(status);
  if (base::Error err = c.writer.Write(body.data(), body.size())) throw WriteFault(err);
}

}  // namespace

std::string Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return "";
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below from giving a negative index for bytes above 0x7F. A
  // space, 0x20, takes digits 2 and 0 and becomes "%20"; a "?" becomes "%3F" and so cannot start a
  // query in the location.
  for (unsigned char ch : path) {
    bool keep =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

Router::Router(std::function<void(std::string_view)> faultLog)
    : faultLog_(faultLog ? std::move(faultLog) : WriteToStderr) {}

// Changes routes_ without a lock, so routes must be in place before requests are served on other
// threads. The pieces are copied, and `pattern` need not live on.
void Router::Handle(std::string method, const std::string& pattern, RouteHandler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  for (std::string_view s : SplitPath(pattern)) route.segments.emplace_back(s);
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& path, Params* params) {
  if (route.segments.size() != path.size()) return false;
  Params found;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (!seg.empty() && seg[0] == ':') {
      // A parameter may be empty between two slashes, but not at the end of the path.
      if (path[i].empty() && i + 1 == path.size()) return false;
      found.emplace_back(seg.substr(1), std::string(path[i]));
    } else if (seg != path[i]) {
      return false;
    }
  }
  // Written only on a full match, so a route that fails halfway leaves no parameters behind.
  if (params) *params = std::move(found);
  return true;
}

const Router::Route* Router::Find(std::string_view method,
                                  const std::vector<std::string_view>& path, Params* params) const {
  for (const Route& r : routes_) {
    // The pointer leads into routes_ and holds until Handle adds another route.
    if (r.method == method && Match(r, path, params)) return &r;
  }
  return nullptr;
}

void Router::Guard(Context& c, const std::function<void(Context&)>& fn) const {
  GuardedWriter guarded(c.writer);
  Context inner{c.request, guarded, c.params};
  std::string faultText;
  bool faulted = false;
  bool broken = false;
  try {
    fn(inner);
  } catch (const WriteFault& f) {
    faulted = true;
    faultText = f.Error().Text();
    for (base::Error e = f.Error(); e; e = e.Cause())
      broken = broken || IsBrokenConnection(e.Text());
  } catch (const std::exception& e) {
    faulted = true;
    faultText = e.what();
  } catch (...) {
    faulted = true;
    faultText = "unknown fault";
  }
  if (faulted) {
    if (broken) {
      faultLog_(Timestamp() + " " + faultText + "\n" + RedactedRequest(c.request) + "\n");
      return;  // nothing more can reach the client
    }
    faultLog_("[Recovery] " + Timestamp() + " panic recovered:\n" + faultText + "\n" + Trace());
    if (!guarded.HeadSent()) {
      guarded.Replace(500);
    } else {
      guarded.Cut();  // a body the fault left half-written must not end well-framed
      return;
    }
  }
  guarded.Commit();
}

void Router::ServeHTTP(Request& request, ResponseWriter& writer) const {
  Context c{request, writer, {}};
  const std::vector<std::string_view> path = SplitPath(request.path);
  Params params;
  if (const Route* r = Find(request.method, path, &params)) {
    c.params = std::move(params);
    Guard(c, r->handler);
    return;
  }
  const std::string& p = request.path;
  if (request.method != "CONNECT" && p != "/" && p.size() > 1 && p.back() == '/') {
    std::string_view trimmed(p.data(), p.size() - 1);
    // Redirects only where the same method has a route without the slash: "/agent/health/" leads
    // to "/agent/health", but "/images/" gets a 404 if nothing is bound to "/images".
    if (Find(request.method, SplitPath(trimmed), nullptr)) {
      std::string location = EscapePath(trimmed);
      if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
      Guard(c, [&](Context& g) {
        g.writer.Header().Set("Location", location);
        // A client may turn a 301 into a GET; 307 makes it repeat the method and body.
        g.writer.WriteHeader(request.method == "GET" ? 301 : 307);
      });
      return;
    }
  }
  // No route of this method matched, so a match under another method means 405 and none means 404.
  bool otherMethod = false;
  for (const Route& r : routes_) {
    if (r.method != request.method && Match(r, path, nullptr)) otherMethod = true;
  }
  Guard(c, [&](Context& g) {
    if (otherMethod) {
      PlainAnswer(g, 405, "405 method not allowed");
    } else {
      PlainAnswer(g, 404, "404 page not found");
    }
  });
}

}  // namespace vexlin::http
