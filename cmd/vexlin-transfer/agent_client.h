// How vexlin-transfer reaches the agent: every libcurl handle set up alike (TLS trust,
// protocol, stall limit), one-off requests, and the error text of an answer that is
// not the one wanted. Call curl_global_init before any of this.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::transfer {

struct AgentOptions {
  bool http2 = false;     // HTTP/2 by ALPN, streams sharing one connection
  bool insecure = false;  // no check of the agent's certificate
  std::string caFile;     // trusted certificates instead of the system's store
};

// What the agent answered.
struct Answer {
  long status = 0;
  std::string body;          // the body of a one-off request; the text of an error answer
  std::string contentRange;  // the "Content-Range" header, if any
};

// The options every request shares; a request ends early once SIGINT or SIGTERM came
// (interrupt.h).
void SetCommonOptions(CURL* easy, const AgentOptions& options);

// One request on a connection of its own: `method` to `url` with `body` (none when
// empty, unless `sendEmptyBody`) and the extra `headers`. Returns an error only when no
// answer came (InterruptedError() when a signal ended it); the answer's status is the
// caller's to judge.
base::Error Call(const AgentOptions& options, const std::string& method, const std::string& url,
                 const std::string& body, const std::vector<std::string>& headers, Answer* answer);

// "REQUEST: STATUS TEXT", with the agent's own text made one short line.
base::Error AnswerError(const std::string& request, const Answer& answer);

// The agent's text, as AnswerError shows it.
std::string AnswerText(const std::string& body);

// Whether an answer or a failure to get one is worth one more try: a transport failure,
// or a 5xx answer other than 501 (a method the agent does not have stays so).
bool Retryable(long status);

}  // namespace vexlin::transfer
