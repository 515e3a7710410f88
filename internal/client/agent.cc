#include "internal/client/agent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/base/strings.h"
#include "internal/client/pin.h"

namespace vexlin::client {
namespace {

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

// An agent that moves no byte for this long is taken for gone. A zero request sends
// and receives nothing while the NBD server works, so this is generous.
constexpr long kStallSeconds = 300;
constexpr long kConnectSeconds = 30;
// How long a connection waiting for a slow answer idles between keep-alive probes.
constexpr long kKeepAliveSeconds = 30;
// The longest stretch of an error answer's text kept for the message.
constexpr size_t kAnswerTextLimit = 400;
// How much of an error answer's body is kept at all.
constexpr size_t kAnswerKeep = 4096;
// The longest Retry-After honoured before the one retry.
constexpr int64_t kMaxRetryAfterSeconds = 5;
// How often a wait for a retry looks at the cancel check.
constexpr auto kCancelLook = std::chrono::milliseconds(100);

// What the agent answers for a registered transfer that is not there; every other 404
// comes from its router, for a path that is not one of its routes.
constexpr std::string_view kNoDescriptor = "transfer descriptor not found";
// What an HTTPS listener answers a plain HTTP request.
constexpr std::string_view kPlainToHttps = "Client sent an HTTP request to an HTTPS server.";
// Texts of causes that the same request meets again: the errno descriptions the NBD
// layer puts in its texts, and libnbd's own refusal of a range past the export's end.
constexpr std::string_view kLastingCauses[] = {
    "no space left on device", "disk quota exceeded",     "read-only file system",
    "file too large",          "operation not permitted", "out of bounds",
};

// What one attempt gathers.
struct Gather {
  CURL* easy;
  Answer* answer;
  char* into;
  size_t intoLength;
  BodySink* sink;
  size_t received = 0;
  bool overflow = false;
  base::Error sinkError;  // the sink refused the body
};

size_t TakeBody(char* data, size_t size, size_t n, void* user) {
  auto* g = static_cast<Gather*>(user);
  const size_t count = size * n;
  long status = 0;
  curl_easy_getinfo(g->easy, CURLINFO_RESPONSE_CODE, &status);
  if (g->sink != nullptr && status >= 200 && status < 300) {
    if ((g->sinkError = g->sink->Take(std::string_view(data, count)))) return 0;  // ends it
    return count;
  }
  if (g->into != nullptr && status >= 200 && status < 300) {
    if (count > g->intoLength - g->received) {
      g->overflow = true;
      return 0;  // ends the request
    }
    std::memcpy(g->into + g->received, data, count);
    g->received += count;
    return count;
  }
  std::string& body = g->answer->body;
  if (g->into == nullptr || body.size() < kAnswerKeep) {
    const size_t keep = g->into == nullptr ? count : std::min(count, kAnswerKeep - body.size());
    body.append(data, keep);
  }
  return count;
}

size_t TakeHeader(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<Gather*>(user)->answer;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (after a 100 Continue, say)
    answer->contentRange.clear();
    answer->retryAfter = 0;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name = base::AsciiLower(line.substr(0, colon));
  const std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (name == "content-range") answer->contentRange = std::string(value);
  if (name == "retry-after") {
    answer->retryAfter =
        std::clamp<int64_t>(base::ParseDecimalInt64(value).value_or(0), 0, kMaxRetryAfterSeconds);
  }
  return size * n;
}

// Ends a request once the cancel check says so.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* options = static_cast<const AgentOptions*>(user);
  return options->cancelled != nullptr && options->cancelled() ? 1 : 0;
}

bool Cancelled(const AgentOptions& options) {
  return options.cancelled != nullptr && options.cancelled();
}

// Waits `seconds`, or less when the cancel check says so.
void Pause(const AgentOptions& options, int64_t seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && !Cancelled(options)) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kCancelLook, until - std::chrono::steady_clock::now()));
  }
}

// The scheme, host and port of `url`: "https://h:16445".
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, std::min(url.find_first_of("/?#", from), url.size()));
}

// The URL that a request's text names: its second word.
std::string RequestUrl(const std::string& request) {
  const size_t from = request.find(' ');
  if (from == std::string::npos) return "";
  const size_t to = request.find(' ', from + 1);
  return request.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

// One attempt of `request`.
Failure Attempt(CURL* easy, const AgentOptions& options, const Request& request,
                const std::string& describe, long want, Answer* answer, size_t* received) {
  curl_easy_reset(easy);
  SetCommonOptions(easy, options);
  *answer = Answer();
  Gather gather{easy, answer, request.into, request.intoLength, request.sink, 0, false, {}};
  if (request.sink != nullptr) request.sink->Start();
  curl_slist* list = nullptr;
  for (const std::string& h : request.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (request.slowAnswer) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &gather);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &gather);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(easy);
  // The handle keeps no pointer into this frame for its next request.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (received != nullptr) *received = gather.received;
  if (gather.sinkError) {
    Failure f = Failure::Of(base::Error::New(describe + ": " + gather.sinkError.Text()));
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.status);  // an answer came: no retry
    return f;
  }
  if (gather.overflow) {
    Failure f =
        Failure::Of(base::Error::New(describe + ": the answer is longer than the range asked for"));
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.status);  // an answer came: no retry
    return f;
  }
  if (rc != CURLE_OK) return TransportFailure(describe, rc, errorText, options);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer->status);
  if (answer->status != want) return AnswerFailure(describe, *answer);
  return {};
}

}  // namespace

void SetCommonOptions(CURL* easy, const AgentOptions& options) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      easy, CURLOPT_USERAGENT,
      options.userAgent.empty() ? "vexlin-client/" VEXLIN_VERSION : options.userAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.http2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (!options.pinSha256.empty()) {
    SetPinnedCertificate(easy, &options.pinSha256);
  } else if (options.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!options.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  }
  const long stall =
      options.stallSeconds > 0 ? static_cast<long>(options.stallSeconds) : kStallSeconds;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, std::min(kConnectSeconds, stall));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<AgentOptions*>(&options));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

std::string AnswerText(std::string_view body) {
  std::string text;
  for (char c : base::TrimSpace(body)) {
    text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (text.size() == kAnswerTextLimit) {
      text += "...";
      break;
    }
  }
  return text;
}

Failure AnswerFailure(const std::string& request, const Answer& answer) {
  Failure f;
  f.status = answer.status;
  f.agentText = AnswerText(answer.body);
  // The router's own text already starts with the status ("404 page not found").
  const std::string status = std::to_string(answer.status);
  std::string text = f.agentText.empty()                     ? status + " (no text)"
                     : f.agentText.starts_with(status + " ") ? f.agentText
                                                             : status + " " + f.agentText;
  if (answer.status == 404 && f.agentText != kNoDescriptor) {
    text += ": " + RequestUrl(request) + " is not the image URL of a vexlin agent, which reads " +
            Origin(RequestUrl(request)) + "/ovirt-engine/api/images/TRANSFER-ID";
  } else if (answer.status == 400 && f.agentText == kPlainToHttps) {
    text += ": the agent serves HTTPS; use an https:// URL";
  }
  f.error = base::Error::New(request + ": " + text);
  return f;
}

Failure TransportFailure(const std::string& request, CURLcode code, const char* errorText,
                         const AgentOptions& options) {
  Failure f;
  f.cancelled = code == CURLE_ABORTED_BY_CALLBACK && Cancelled(options);
  std::string why =
      errorText != nullptr && errorText[0] != 0 ? errorText : curl_easy_strerror(code);
  const std::string refused = TakeRefusedFingerprint();
  if (f.cancelled) {
    why = "cancelled";
  } else if (!refused.empty()) {
    why = "the agent's certificate has sha256=" + refused + ", not the pinned " + options.pinSha256;
    f.final = true;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // An agent that let the stall limit pass once, hung or cut off, is not given that
    // time again: the user's limit is the limit.
    f.final = true;
  } else if (code == CURLE_PEER_FAILED_VERIFICATION && !options.insecure) {
    // The agent's own certificate is self-signed: no system store knows it.
    why += "; trust the agent's certificate with " + options.trustHint +
           " (the agent logs its fingerprint at start: certificate sha256=...)";
    f.final = true;
  } else if (why.find("wrong version number") != std::string::npos ||
             why.find("packet length too long") != std::string::npos) {
    // OpenSSL read an HTTP answer where a TLS record should be.
    why += ": the agent serves plain HTTP; use an http:// URL";
  }
  f.error = base::Error::New(request + ": " + why);
  return f;
}

bool LastingCause(std::string_view agentText) {
  const std::string lower = base::AsciiLower(agentText);
  return std::any_of(
      std::begin(kLastingCauses), std::end(kLastingCauses),
      [&](std::string_view cause) { return lower.find(cause) != std::string::npos; });
}

bool WorthRetrying(const Failure& failure) {
  if (failure.cancelled || failure.final) return false;
  if (failure.status == 0) return true;
  return failure.status >= 500 && failure.status != 501 && !LastingCause(failure.agentText);
}

Failure Exchange(CURL* easy, const AgentOptions& options, const Request& request, long want,
                 Answer* answer, size_t* received) {
  const std::string describe =
      request.describe.empty() ? request.method + " " + request.url : request.describe;
  Failure f = Attempt(easy, options, request, describe, want, answer, received);
  if (!f || !WorthRetrying(f)) return f;
  Pause(options, answer->retryAfter);
  if (Cancelled(options)) return TransportFailure(describe, CURLE_ABORTED_BY_CALLBACK, "", options);
  return Attempt(easy, options, request, describe, want, answer, received);
}

}  // namespace vexlin::client
