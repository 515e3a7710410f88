/*
 * Makes single HTTP requests with libcurl and words their outcome. Call sets up a fresh handle
 * through SetCommonOptions, and while curl_easy_perform runs, two callbacks fill the caller's
 * Answer; the status is stored only after a completed transfer. AnswerError and AnswerText turn an
 * unwanted answer into a one-line message, and Retryable judges its status.
 */
#include "cmd/vexlin-transfer/agent_client.h"

#include <memory>

#include "cmd/vexlin-transfer/interrupt.h"
#include "internal/base/strings.h"

namespace vexlin::transfer {
namespace {

// An agent that moves no byte for this long is taken for gone. A zero request sends
// and receives nothing while the NBD server works, so this is generous.
constexpr long kStallSeconds = 300;
// A long, like the stall limit: curl_easy_setopt is variadic and reads these options as long.
constexpr long kConnectSeconds = 30;
// The longest stretch of an error answer's text kept for the message.
constexpr size_t kAnswerTextLimit = 400;

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

// libcurl hands over the body in pieces, so this appends. Returning less than size * n would make
// libcurl fail the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->body.append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-range:";
  // Header names are case-insensitive and arrive in lower case over HTTP/2, hence the lowered
  // comparison. TrimSpace also takes off the line end that libcurl passes along.
  if (line.size() > kName.size() && base::AsciiLower(line.substr(0, kName.size())) == kName) {
    answer->contentRange = std::string(base::TrimSpace(line.substr(kName.size())));
  }
  return size * n;
}

// Ends a request once SIGINT or SIGTERM came, rather than when it is done.
int AbortWhenInterrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which Call turns into
  // InterruptedError().
  return Interrupted() != 0 ? 1 : 0;
}

}  // namespace

void SetCommonOptions(CURL* easy, const AgentOptions& options) {
  // Keeps libcurl from using signals for its timeouts, which does not go with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "vexlin-transfer/" VEXLIN_VERSION);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Waits for a connection still being set up and shares it if it can multiplex, instead of
  // opening another.
  if (options.http2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (options.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // The two work together: under 1 byte a second for 300 seconds ends the transfer.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, AbortWhenInterrupted);
  // libcurl calls the progress function only with this switched off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

base::Error Call(const AgentOptions& options, const std::string& method, const std::string& url,
                 const std::string& body, const std::vector<std::string>& headers, Answer* answer) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return base::Error::New(method + " " + url + ": cannot make a libcurl handle");
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  SetCommonOptions(e, options);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps the pointer, not a copy, so `body` must stay unchanged until the transfer
    // ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Not copied either: headerList frees the list only when Call returns.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, answer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, answer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_ABORTED_BY_CALLBACK && Interrupted() != 0) return InterruptedError();
  if (rc != CURLE_OK) {
    // libcurl fills errorText only when it has details; otherwise the code's general text serves.
    return base::Error::New(method + " " + url + ": " +
                            (errorText[0] != 0 ? errorText : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer->status);
  return {};
}

std::string AnswerText(const std::string& body) {
  std::string text;
  for (char c : base::TrimSpace(body)) {
    text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    // Counts bytes after trimming, so the result is at most 403 long, dots included.
    if (text.size() == kAnswerTextLimit) {
      text += "...";
      break;
    }
  }
  return text;
}

base::Error AnswerError(const std::string& request, const Answer& answer) {
  std::string text = AnswerText(answer.body);
  // Request "GET /x", status 404 and body "no such\nimage\n" give "GET /x: 404 no such image".
  return base::Error::New(base::Format("%s: %ld %s", request.c_str(), answer.status,
                                       text.empty() ? "(no text)" : text.c_str()));
}

bool Retryable(long status) { return status >= 500 && status != 501; }

}  // namespace vexlin::transfer
