// The read side of an HTTP/1.x connection: the bytes read ahead of their use, and the
// request body as a stream. A body of known length is read straight into the handler's
// buffer once the read-ahead bytes are used up; a chunked body goes through the
// request's parser, which strips the framing while copying into the handler's buffer.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/http/conn.h"
#include "internal/http/message.h"

namespace vexlin::http {

// Request line and headers together may take this many bytes.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;

// A request may carry this many header fields. Real clients send a dozen or two; the
// bound keeps a header of many tiny fields from costing far more memory than its bytes
// (each field is a node of its own, twice: in the parser and in the Request).
inline constexpr size_t kMaxHeaderFields = 100;

// The request parser: Beast's, with a bound on the number of header fields. One more
// field than kMaxHeaderFields fails the parse with Beast's header_limit error, the
// error of a header over kMaxHeaderBytes, so that both are refused alike.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  size_t fields_ = 0;
};

// Bytes read from the connection and not used yet: a request header being parsed,
// chunked body data, or the start of the next pipelined request.
class ConnReader {
 public:
  explicit ConnReader(Conn& conn) : conn_(conn) {}
  Conn& Connection() { return conn_; }
  const char* Data() const { return buf_.data() + begin_; }
  size_t Size() const { return end_ - begin_; }
  void Consume(size_t n);
  // Reads once from the connection, adding to the bytes held. Fails once the bytes held
  // reach kMaxHeaderBytes plus one read's worth.
  IoResult Fill();
  // Gives back a buffer that grew for a large header.
  void Shrink();

 private:
  Conn& conn_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class RequestBody : public BodyReader {
 public:
  // `parser` has parsed the request's header; both must outlive the body. A read that
  // waits `timeout` (if not zero) without a byte of the body fails with an error whose
  // cause is ErrIOTimeout(), and says so in the log.
  RequestBody(ConnReader& in, RequestParser& parser,
              std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  BodyRead Read(char* buf, size_t n) override;

  // Called once, before the first read that waits for the client's bytes (the server
  // answers "100 Continue" there). An error from it fails that read.
  void SetBeforeFirstRead(std::function<base::Error()> hook) { beforeFirstRead_ = std::move(hook); }

  // Reads and drops the rest of the body, giving up (false) when more than `limit`
  // bytes remain. True when the body has been read to its end.
  bool Discard(size_t limit);

  // Gives the body up unread: later reads fail, and the connection will not be reused.
  void Abandon();

  bool Ended() const { return ended_; }
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  enum class Framing { kNone, kLength, kChunked };
  BodyRead ReadLength(char* buf, size_t n);
  BodyRead ReadChunked(char* buf, size_t n);
  BodyRead Fail(base::Error err);
  // Sets the read deadline for one wait on the client.
  void ArmDeadline();
  // The error of a read that came back empty (time-out, the client's end, a failure).
  base::Error ReadError(const IoResult& got);

  ConnReader& in_;
  RequestParser& parser_;
  const std::chrono::nanoseconds timeout_;
  Framing framing_;
  uint64_t remaining_ = 0;  // kLength: bytes still to come
  bool ended_ = false;
  base::Error err_;
  std::function<base::Error()> beforeFirstRead_;
};

}  // namespace vexlin::http
