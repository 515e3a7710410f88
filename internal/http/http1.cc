#include "internal/http/http1.h"

#include <boost/beast/http/error.hpp>

#include <chrono>
#include <exception>
#include <string>

#include "internal/base/strings.h"
#include "internal/http/conn_util.h"
#include "internal/http/http1_body.h"
#include "internal/http/http1_response.h"
#include "internal/http/request_target.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// How long a connection being closed with unread input is given to read our answer.
constexpr std::chrono::milliseconds kLingerTime(500);

// Ends the sending side and reads until the client closes (or the linger time ends),
// so that unread input does not make the close reset the connection before the client
// has read our last answer.
void LingerClose(Conn& conn) {
  conn.CloseWrite();
  conn.SetReadDeadline(Clock::now() + kLingerTime);
  char sink[16 * 1024];
  while (conn.Read(sink, sizeof sink).n > 0) {
  }
}

// Answers a request that could not be parsed and ends the connection.
void Refuse(Conn& conn, const char* statusText, std::string_view detail = {}) {
  std::string answer = "HTTP/1.1 ";
  answer.append(statusText);
  answer.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(statusText);
  if (!detail.empty()) answer.append(": ").append(detail);
  if (!conn.Write(answer.data(), answer.size())) LingerClose(conn);
}

// "OPTIONS *" asks about the server as a whole: 200 with an empty body.
void ServeOptionsAsterisk(Request& req, ResponseWriter& w) {
  w.header().Set("Content-Length", "0");
  if (req.contentLength != 0) {
    char sink[4096];
    req.body->Read(sink, sizeof sink);
  }
}

bool ExpectsContinue(std::string_view expect) {
  return base::AsciiLower(expect).find("100-continue") != std::string::npos;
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
    if (in.size() == 0) {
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
      if (in.size() > 0) {
        in.Consume(parser.put(boost::asio::buffer(in.data(), in.size()), ec));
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
        Refuse(conn, "431 Request Header Fields Too Large");
      } else {
        Refuse(conn, "400 Bad Request");
      }
      return;
    }
    // Each body read sets its own deadline (the body time-out); writes have theirs.
    conn.SetReadDeadline(std::nullopt);

    const auto& msg = parser.get();
    // The parser takes HTTP/1.0 and HTTP/1.1 only; anything else (the HTTP/2 preface
    // among them) was refused above as a bad request.
    const bool http11 = msg.version() == 11;
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
    if (!ParseRequestTarget(req.target, req.method == "CONNECT", &req.path, &req.rawQuery)) {
      Refuse(conn, "400 Bad Request");
      return;
    }
    int hosts = 0;
    for (const auto& field : msg) {
      req.header.Add(std::string(field.name_string()), std::string(field.value()));
      if (base::EqualFold(field.name_string(), "Host")) ++hosts;
    }
    if (http11 && hosts == 0 && req.method != "CONNECT") {
      Refuse(conn, "400 Bad Request", "missing required Host header");
      return;
    }
    if (hosts > 1) {
      Refuse(conn, "400 Bad Request", "too many Host headers");
      return;
    }
    req.remoteAddr = conn.RemoteAddr();
    if (parser.chunked()) {
      req.contentLength = -1;
    } else {
      req.contentLength = static_cast<int64_t>(parser.content_length().value_or(0));
    }

    RequestBody body(in, parser, options.bodyReadTimeout);
    req.body = &body;
    Response w(conn, req, body, parser.keep_alive());
    std::string expect = req.header.Get("Expect");
    if (!expect.empty()) {
      if (!ExpectsContinue(expect)) {
        body.Abandon();  // the client may be waiting to send it: neither wait nor read
        w.header().Set("Connection", "close");
        w.WriteHeader(417);
        w.Finish();
        LingerClose(conn);
        return;
      }
      if (http11 && !body.ended()) {
        body.SetBeforeFirstRead([&w] { return w.SendContinue(); });
      }
    }

    if (req.method == "OPTIONS" && req.target == "*") {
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
    if (w.error().Is(ErrIOTimeout())) {
      log::Printf("http: write to %s made no progress for %s; closing the connection",
                  conn.RemoteAddr().c_str(), FormatDuration(options.writeTimeout).c_str());
    }
    if (!w.reusable()) {
      if (!body.ended() || in.size() > 0) LingerClose(conn);
      return;
    }
    in.Shrink();
  }
}

}  // namespace vexlin::http
