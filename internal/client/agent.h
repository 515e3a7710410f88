// How a program reaches a vexlin agent over HTTP: every libcurl handle set up alike
// (protocol, TLS trust, stall limit, cancelling), one request with its answer, and the
// one line of text that says why a request did not get the answer it wanted.
//
// Call curl_global_init once, before any of this. Nothing here holds state shared
// between threads: a handle, and what it was set up with, belong to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::client {

struct AgentOptions {
  bool http2 = false;     // HTTP/2 by ALPN, streams sharing one connection
  bool insecure = false;  // no check of the agent's certificate at all
  std::string caFile;     // trusted certificates instead of the system's store
  // "AB:CD:..." (cert/fingerprint.h): the agent must present exactly the certificate of
  // this SHA-256 fingerprint, which then stands in for the trust store and host name.
  std::string pinSha256;
  std::string userAgent;  // the User-Agent header; "vexlin-client/VERSION" when empty
  // How the program's user trusts a certificate, named in the line of a refused one.
  std::string trustHint = "--ca-file FILE or --pin-sha256 FP";
  // A request that moves no byte for this many seconds fails, and is not made again; 0
  // keeps the default (300 s). Connecting is bounded by the smaller of this and 30 s.
  int64_t stallSeconds = 0;
  // Asked while a request runs; true ends it, and the request fails as cancelled.
  // Must be safe to call from any thread (a signal flag, say). None when null.
  bool (*cancelled)() = nullptr;
};

// What the agent answered.
struct Answer {
  long status = 0;
  std::string body;          // a one-off request's body; the text of an error answer
  std::string contentRange;  // the "Content-Range" header, if any
  int64_t retryAfter = 0;    // the "Retry-After" header's seconds, at most 5; 0 if none
};

// A request that did not get the answer it wanted. `error` is the one line a user
// reads: "GET URL bytes 0-0: 404 transfer descriptor not found"; the other fields let a
// program decide what to do without reading it.
struct Failure {
  base::Error error = {};
  long status = 0;             // the agent's status; 0 when no answer came
  std::string agentText = {};  // the agent's text (AnswerText), empty when no answer came
  bool cancelled = false;      // AgentOptions::cancelled ended it
  bool final = false;          // another attempt would fail alike: a refused pin, a bad answer

  // A failure that is not the agent's answer (a bad range, a store that refused), with
  // the status of the answer it came with, if any.
  static Failure Of(base::Error error, long status = 0) {
    Failure f;
    f.error = std::move(error);
    f.status = status;
    f.final = true;
    return f;
  }

  explicit operator bool() const { return static_cast<bool>(error); }
  const std::string& Text() const { return error.Text(); }
};

// The options every request shares. `options` must outlive the handle's requests.
void SetCommonOptions(CURL* easy, const AgentOptions& options);

// The agent's text, as the error lines show it: trimmed, one line, at most 400 bytes.
std::string AnswerText(std::string_view body);

// The failure of `request` (a text naming it: "PATCH URL flush") that got `answer`
// instead of the status it wanted. Known answers get a hint: a 404 that is not the
// agent's own "transfer descriptor not found" says what an image URL looks like, and the
// answer an HTTPS listener gives a plain request says to use https.
Failure AnswerFailure(const std::string& request, const Answer& answer);

// The failure of `request` that got no answer: libcurl's `code` and its `errorText`
// (may be empty). A TLS record where HTTP was expected says so in plain words, and a
// certificate refused for a pin names the one the agent showed.
Failure TransportFailure(const std::string& request, CURLcode code, const char* errorText,
                         const AgentOptions& options);

// Whether the agent's text names a cause that lasts, so that the same request would
// fail the same way again: no space, over quota, read-only, out of bounds.
bool LastingCause(std::string_view agentText);

// Whether a failure is worth one more try: a transport failure, or a 5xx answer other
// than 501 (a method the agent does not have stays so) whose text names no lasting
// cause. Never after a cancel, nor for a final failure.
bool WorthRetrying(const Failure& failure);

// Takes a 2xx answer's body as it arrives, in place of Answer::body (an error answer's
// text still goes there), so that a long answer is read without being held whole.
// Start begins each attempt: a retry gets the body again from its start.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Start() = 0;
  // An error ends the request, which fails with its text and is not made again.
  virtual base::Error Take(std::string_view bytes) = 0;
};

// One request: `method` to `url`, with `body` (sent when not empty; the caller keeps
// its bytes until the request is done) and the extra `headers` ("Name: value").
struct Request {
  std::string method = {};
  std::string url = {};
  std::string_view body = {};
  std::vector<std::string> headers = {};
  // How an error line names the request; "METHOD URL" when empty.
  std::string describe = {};
  // A 2xx answer's body goes here, at most `intoLength` bytes (more fails the request)
  // instead of into Answer::body; its length is Exchange's `*received`.
  char* into = nullptr;
  size_t intoLength = 0;
  // Or a 2xx answer's body goes to `sink` as it comes (never with `into`).
  BodySink* sink = nullptr;
  // The answer may be long in coming while the agent works it out (a checksum): no
  // stall limit, TCP keep-alive probes instead, so that only a peer that went away ends it.
  bool slowAnswer = false;
};

// Makes `request` on `easy` (set up again here; any connection it kept is reused), once
// more when the first attempt fails in a way WorthRetrying allows (after the agent's
// Retry-After, if any), and judges the answer: a failure unless its status is `want`.
// `received` (may be null) is the count of bytes that went to request.into.
Failure Exchange(CURL* easy, const AgentOptions& options, const Request& request, long want,
                 Answer* answer, size_t* received = nullptr);

}  // namespace vexlin::client
