/*
 * Builds the Request a handler sees from a RequestHead, for HTTP/1 and HTTP/2 alike, or returns
 * the Refusal to answer with. The target is checked first, then Host, then Expect, and the first
 * failure ends the work. `req` is filled along the way, so after a refusal it may be only partly
 * set.
 */
#include "internal/http/request_assembly.h"

#include "internal/base/strings.h"
#include "internal/http/request_target.h"
#include "internal/http/wire_rules.h"

namespace vexlin::http {
namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";

}  // namespace

std::optional<Refusal> AssembleRequest(const RequestHead& head, Request* req,
                                       bool* expectsContinue) {
  *expectsContinue = false;
  const bool http2 = head.proto == "HTTP/2.0";
  const bool isConnect = head.method == "CONNECT";
  req->method = head.method;
  // An HTTP/2 CONNECT names its destination in ":authority" alone.
  req->target = http2 && isConnect ? head.authority : head.target;
  req->proto = head.proto;
  req->remoteAddr = head.remoteAddr;
  if (!ParseRequestTarget(req->target, isConnect, &req->path, &req->rawQuery)) {
    return Refusal{400, kBadRequest, {}};
  }

  Headers header;
  if (!head.authority.empty()) header.Add("Host", head.authority);
  int hosts = 0;
  for (const auto& [name, value] : head.header.Fields()) {
    if (base::EqualFold(name, "Host")) {
      // The authority has already supplied Host, so a field sent beside it is dropped and the two
      // cannot disagree.
      if (!head.authority.empty()) continue;
      ++hosts;
    }
    header.Add(name, value);
  }
  req->header = std::move(header);
  if (head.proto == "HTTP/1.1" && hosts == 0 && !isConnect) {
    return Refusal{400, kBadRequest, "missing required Host header"};
  }
  if (hosts > 1) return Refusal{400, kBadRequest, "too many Host headers"};

  // The length known from the framing outranks the header's. With neither, it is -1.
  if (head.framedLength) {
    req->contentLength = *head.framedLength;
  } else {
    req->contentLength = ParseContentLength(req->header.Get("Content-Length")).value_or(-1);
  }

  std::string expect = req->header.Get("Expect");
  if (!expect.empty()) {
    // Any other expectation is refused with 417 on HTTP/1 but ignored on HTTP/2.
    if (base::AsciiLower(expect).find("100-continue") == std::string::npos) {
      if (!http2) return Refusal{417, "417 Expectation Failed", {}};
    } else {
      // HTTP/1.0 knows no interim answer, and a body its framing has ended needs none.
      const bool ended = head.framedLength && *head.framedLength == 0;
      *expectsContinue = head.proto != "HTTP/1.0" && !ended;
    }
  }
  return std::nullopt;
}

}  // namespace vexlin::http
