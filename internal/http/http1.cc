#include "internal/http/http1.h"

#include <boost/beast/http/error.hpp>

#include <chrono>
#include <exception>
#include <string>

#include "internal/base/strings.h"
#include "internal/http/conn_util.h"
#include "internal/http/http1_body.h"
#include "internal/http/http1_response.h"
#include "internal/http/linger.h"
#include "internal/http/request_assembly.h"
#include "internal/http/wire_rules.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Answers a request that could not be parsed and ends the connection.
void Refuse(Conn& conn, std::string_view statusText, std::string_view detail) {
  std::string answer = "HTTP/1.1 ";
  answer.append(statusText);
  answer.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(statusText);
  if (!detail.empty()) answer.append(": ").append(detail);
  if (!conn.Write(answer.data(), answer.size())) LingerClose(conn);
}

// The answer to "OPTIONS *"; a piece of any body is read first (and dropped), as the
// client may be waiting for "100 Continue" before it sends it.
void ServeOptionsAsterisk(Request& req, ResponseWriter& w) {
  AnswerOptionsAsterisk(w);
  if (req.contentLength != 0) {
    char sink[4096];
    req.body->Read(sink, sizeof sink);
  }
}

}  // namespace

void ServeHTTP1(Conn& conn, const Handler& handler, const ConnOptions& options,
                IdleObserver* idle) {
  ConnReader in(conn);
  const auto headerTimeout = std::chrono::duration_cast<Clock::duration>(options.readHeaderTimeout);
  const auto idleTimeout = std::chrono::duration_cast<Clock::duration>(options.idleTimeout);
  const Clock::time_point start = Clock::now();
  bool first = true;
  for (;;) {
    // The header deadline: from the start on a new connection. A kept-alive one waits
    // up to the idle time-out for its next request (then ends quietly), and the header
    // deadline runs from that request's first byte.
    if (in.Size() == 0) {
      if (idle) idle->Idle();
      conn.SetReadDeadline(first ? start + headerTimeout : Clock::now() + idleTimeout);
      if (in.Fill().n == 0) return;
      if (idle && !idle->Busy()) return;
    }
    conn.SetReadDeadline(first ? start + headerTimeout : Clock::now() + headerTimeout);
    first = false;

    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // handlers read bodies as streams and set their own limits
    parser.eager(false);             // stop after the header; the body is read on demand
    for (;;) {
      beast::error_code ec;
      if (in.Size() > 0) {
        in.Consume(parser.put(boost::asio::buffer(in.Data(), in.Size()), ec));
        if (parser.is_header_done()) break;
      } else {
        ec = beast::http::error::need_more;
      }
      if (ec == beast::http::error::need_more) {
        // A header cut short by a time-out, the client's close or a failure gets no answer.
        if (in.Fill().n == 0) return;
        continue;
      }
      if (ec == beast::http::error::header_limit) {
        Refuse(conn, "431 Request Header Fields Too Large", {});
      } else {
        Refuse(conn, "400 Bad Request", {});
      }
      return;
    }
    // Each body read sets its own deadline (the body time-out); writes have theirs.
    conn.SetReadDeadline(std::nullopt);

    const auto& msg = parser.get();
    // The parser takes HTTP/1.0 and HTTP/1.1 only; anything else (the HTTP/2 preface
    // among them) was refused above as a bad request.
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.proto = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& field : msg) {
      head.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    head.remoteAddr = conn.RemoteAddr();
    head.framedLength =
        parser.chunked() ? -1 : static_cast<int64_t>(parser.content_length().value_or(0));
    Request req;
    bool expectsContinue = false;
    std::optional<Refusal> refusal = AssembleRequest(head, &req, &expectsContinue);
    if (refusal && refusal->status != 417) {
      Refuse(conn, refusal->statusText, refusal->detail);
      return;
    }

    RequestBody body(in, parser, options.bodyReadTimeout);
    req.body = &body;
    Response w(conn, req, body, parser.keep_alive());
    if (refusal) {
      body.Abandon();  // the client may be waiting to send it: neither wait nor read
      w.Header().Set("Connection", "close");
      w.WriteHeader(refusal->status);
      w.Finish();
      LingerClose(conn);
      return;
    }
    if (expectsContinue) body.SetBeforeFirstRead([&w] { return w.SendContinue(); });

    if (IsOptionsAsterisk(req)) {
      ServeOptionsAsterisk(req, w);
    } else {
      try {
        handler(req, w);
      } catch (const std::exception& e) {
        log::Printf("http: panic serving %s: %s", conn.RemoteAddr().c_str(), e.what());
        return;
      } catch (...) {
        log::Printf("http: panic serving %s: unknown exception", conn.RemoteAddr().c_str());
        return;
      }
    }
    w.Finish();
    if (w.Error().Is(ErrIOTimeout())) {
      log::Printf("http: write to %s made no progress for %s; closing the connection",
                  conn.RemoteAddr().c_str(), FormatDuration(options.writeTimeout).c_str());
    }
    if (!w.Reusable()) {
      if (!body.Ended() || in.Size() > 0) LingerClose(conn);
      return;
    }
    in.Shrink();
  }
}

}  // namespace vexlin::http
