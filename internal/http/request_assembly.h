// Turning a parsed request head into the Request a handler sees, or into a refusal:
// the checks of the target, the Host field, the body length and "Expect" that HTTP/1.x
// and HTTP/2 share. No socket is involved; each protocol parses its own head and sends
// the answer in its own framing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace vexlin::http {

// A request head as the protocol parsed it.
struct RequestHead {
  std::string method;
  std::string target;     // the request target; HTTP/2: ":path" ("" for CONNECT)
  std::string authority;  // HTTP/2 ":authority"; "" on HTTP/1.x
  std::string proto;      // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  Headers header;         // the fields as sent, in order
  std::string remoteAddr;
  // The body length that the protocol's own framing fixed (HTTP/1.x: the parser's
  // Content-Length, 0 without one, -1 for chunked; HTTP/2: 0 when the head ended the
  // stream). Unset: the "Content-Length" field says, and without one it is unknown.
  std::optional<int64_t> framedLength;
};

// Why a request is answered without its handler.
struct Refusal {
  int status = 400;
  // The status line's text ("400 Bad Request") and, for some, what went wrong, which
  // HTTP/1.x puts in the body after it ("400 Bad Request: too many Host headers").
  std::string_view statusText;
  std::string_view detail;
};

// Fills `*req` from `head`; on a refusal `*req` is filled as far as the checks got.
// `*expectsContinue` tells whether the client waits for "100 Continue" before it sends
// the body. Refused, in this order:
//  - a target that is not a request target, or whose path holds a malformed escape: 400;
//  - HTTP/1.1 without a Host field (CONNECT aside): 400 "missing required Host header";
//  - more than one Host field: 400 "too many Host headers";
//  - on HTTP/1.x, an "Expect" other than "100-continue": 417 (HTTP/2 ignores it).
// HTTP/2's ":authority" becomes the "Host" field, in front of the others, and stands in
// for any "host" field sent besides.
std::optional<Refusal> AssembleRequest(const RequestHead& head, Request* req,
                                       bool* expectsContinue);

}  // namespace vexlin::http
