/*
 * Reads an HTTP/1.x request's bytes through one buffer that serves the header parser, chunked
 * bodies and the start of the next pipelined request. A body read first reports a stored error or
 * the end, then runs the one-time hook, then takes the counted or the chunked path. A failure is
 * kept in err_ and repeated on later reads, and a body that has failed is not marked ended. The
 * connection is reused only after an ended body, so that distinction decides whether another
 * request can follow.
 */
#include "internal/http/http1_body.h"

#include <algorithm>
#include <cstring>

#include "internal/http/conn_util.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

namespace beast = boost::beast;

// The read size, and the size of the buffer that holds read-ahead bytes.
constexpr size_t kReadSize = 64 * 1024;

}  // namespace

void RequestParser::on_field_impl(boost::beast::http::field name,
                                  boost::beast::string_view nameString,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // The count goes up before the test: field 100 is stored, and field 101 fails the parse without
  // being inserted.
  if (++fields_ > kMaxHeaderFields) {
    ec = beast::http::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

// n must not exceed Size(). Rewinding an emptied buffer gives the next Fill() its whole length
// without moving bytes.
void ConnReader::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// Makes room first by sliding the held bytes down, then by doubling: 64, 128, 256, 512, 1024 and
// at last 1088 KiB. Either step makes earlier Data() pointers stale.
IoResult ConnReader::Fill() {
  if (buf_.empty()) buf_.resize(kReadSize);
  if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxHeaderBytes + kReadSize) {
      IoResult r;
      r.err = base::Error::New("http: request header or chunk line too large");
      return r;
    }
    buf_.resize(std::min<size_t>(buf_.size() * 2, kMaxHeaderBytes + kReadSize));
  }
  IoResult r = conn_.Read(buf_.data() + end_, buf_.size() - end_);
  end_ += r.n;
  return r;
}

// Bytes still held may begin the next pipelined request, so they are copied to the front of the
// small buffer; if they would not fit, the large one stays.
void ConnReader::Shrink() {
  if (buf_.size() <= kReadSize || Size() > kReadSize) return;
  std::vector<char> small(kReadSize);
  std::memcpy(small.data(), Data(), Size());
  end_ = Size();
  begin_ = 0;
  buf_.swap(small);
}

RequestBody::RequestBody(ConnReader& in, RequestParser& parser, std::chrono::nanoseconds timeout)
    : in_(in), parser_(parser), timeout_(timeout) {
  if (parser.chunked()) {
    framing_ = Framing::kChunked;
  } else if (parser.content_length() && *parser.content_length() > 0) {
    framing_ = Framing::kLength;
    remaining_ = *parser.content_length();
  } else {
    framing_ = Framing::kNone;  // a request without a length has no body
    ended_ = true;
  }
}

BodyRead RequestBody::Fail(base::Error err) {
  err_ = std::move(err);
  BodyRead r;
  r.err = err_;
  return r;
}

// Called before each wait, so the time-out bounds a stall and not the whole body. With no time-out
// the deadline already set is left alone.
void RequestBody::ArmDeadline() {
  if (timeout_.count() <= 0) return;
  in_.Connection().SetReadDeadline(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_));
}

// A read with no bytes, no error and no time-out means that the client closed before the body was
// complete.
base::Error RequestBody::ReadError(const IoResult& got) {
  if (got.err) return got.err;
  if (got.timeout) {
    Conn& conn = in_.Connection();
    log::Printf("http: request body from %s made no progress for %s; closing the connection",
                conn.RemoteAddr().c_str(), FormatDuration(timeout_).c_str());
    return TimeoutError("read", conn.LocalAddr(), conn.RemoteAddr());
  }
  return base::Error::New("unexpected EOF");
}

BodyRead RequestBody::Read(char* buf, size_t n) {
  BodyRead r;
  if (err_) {
    r.err = err_;
    return r;
  }
  if (ended_) {
    r.eof = true;
    return r;
  }
  // Tested before the hook, so an empty read does not send "100 Continue".
  if (n == 0) return r;
  if (beforeFirstRead_) {
    auto hook = std::move(beforeFirstRead_);
    beforeFirstRead_ = nullptr;
    if (base::Error err = hook()) return Fail(err);
  }
  return framing_ == Framing::kLength ? ReadLength(buf, n) : ReadChunked(buf, n);
}

BodyRead RequestBody::ReadLength(char* buf, size_t n) {
  // Capped at the bytes still due, as a direct read could otherwise swallow the next request: with
  // 10 left and room for 4096, it asks for 10.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  BodyRead r;
  if (in_.Size() > 0) {
    r.n = std::min(want, in_.Size());
    std::memcpy(buf, in_.Data(), r.n);
    in_.Consume(r.n);
  } else {
    // Nothing read ahead: straight from the connection into the caller's buffer.
    ArmDeadline();
    IoResult got = in_.Connection().Read(buf, want);
    if (got.n == 0) return Fail(ReadError(got));
    r.n = got.n;
  }
  remaining_ -= r.n;
  if (remaining_ == 0) ended_ = true;
  return r;
}

BodyRead RequestBody::ReadChunked(char* buf, size_t n) {
  // The parser advances body.data and lowers body.size as it copies, so n - body.size is the count
  // delivered so far.
  auto& body = parser_.get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  BodyRead r;
  while (!parser_.is_done()) {
    if (in_.Size() == 0) {
      ArmDeadline();
      IoResult got = in_.Fill();
      if (got.n == 0) {
        r.err = ReadError(got);
        break;
      }
    }
    beast::error_code ec;
    size_t used = parser_.put(boost::asio::buffer(in_.Data(), in_.Size()), ec);
    in_.Consume(used);
    size_t filled = n - body.size;
    if (ec == beast::http::error::need_buffer) break;  // the caller's buffer is full
    // The parser needs more input. Bytes already delivered are returned at once; only an
    // empty-handed read waits for the client.
    if (ec == beast::http::error::need_more || (!ec && used == 0 && filled == 0)) {
      if (filled > 0) break;
      ArmDeadline();
      IoResult got = in_.Fill();
      if (got.n == 0) {
        r.err = ReadError(got);
        break;
      }
      continue;
    }
    if (ec) {
      r.err = base::Error::New("http: malformed chunked encoding: " + ec.message());
      break;
    }
    if (filled > 0) break;  // hand over what is there rather than wait for more
  }
  r.n = n - body.size;
  body.data = nullptr;
  body.size = 0;
  if (r.err) {
    err_ = r.err;
    if (r.n > 0) r.err = {};  // the bytes first; the error on the next read
    return r;
  }
  // Last bytes and the end may arrive together: the bytes go out now, and the next read reports
  // the end.
  if (parser_.is_done()) {
    ended_ = true;
    if (r.n == 0) r.eof = true;
  }
  return r;
}

void RequestBody::Abandon() {
  if (!ended_ && !err_) err_ = base::Error::New("http: request body abandoned");
}

bool RequestBody::Discard(size_t limit) {
  if (ended_) return true;
  // A client still waiting for "100 Continue" has not sent the body, and will not.
  if (err_ || beforeFirstRead_) return false;
  // A known length is refused before any reading. A chunked one is measured as it is dropped, and
  // may pass the limit by up to one sink's worth.
  if (framing_ == Framing::kLength && remaining_ > limit) return false;
  char sink[16 * 1024];
  size_t dropped = 0;
  while (!ended_ && !err_ && dropped <= limit) {
    BodyRead r = Read(sink, sizeof sink);
    if (r.eof) break;
    if (r.n == 0 && r.err) return false;
    dropped += r.n;
  }
  return ended_;
}

}  // namespace vexlin::http
