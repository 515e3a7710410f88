#include "internal/http/http1_response.h"

#include <boost/beast/http/status.hpp>

#include <poll.h>
#include <sys/uio.h>

#include <cstdio>
#include <ctime>

#include "internal/base/strings.h"
#include "internal/http/wire_rules.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

// Body bytes gathered before the framing is chosen, and the size under which pieces
// are copied together rather than sent on their own.
constexpr size_t kGatherSize = 4096;
// How much of an unread request body is read and dropped to keep the connection.
constexpr size_t kDrainLimit = 256 * 1024;

bool SameName(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// WriteHead() leaves out a field whose name fails this, since a space, colon or line break in a
// name would change how the head is parsed.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// True when a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token) {
  // Each item is trimmed before the comparison: "keep-alive, Close" holds "close" as its second
  // item. An empty value holds nothing.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = base::TrimSpace(value.substr(0, comma));
    if (SameName(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A code that Beast does not know still gets a phrase: 999 becomes "status code 999".
std::string ReasonPhrase(int status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return "status code " + std::to_string(status);
  return std::string(boost::beast::http::obsolete_reason(s));
}

void AppendFieldValue(std::string& out, std::string_view value) {
  // A line break inside a value would start a header of the handler's choosing.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// The request is read only here and not kept; the connection and the body are held by reference
// and must outlive the response.
Response::Response(Conn& conn, const Request& req, RequestBody& body, bool keepAlive)
    : conn_(conn),
      body_(body),
      isHead_(req.method == "HEAD"),
      http10_(req.proto == "HTTP/1.0"),
      keepAliveRequested_(keepAlive) {}

// The first accepted status wins. An ignored 1xx leaves status_ at 0, so a later call can still
// set the real one; a code outside 100 to 999 is logged and becomes 500.
void Response::WriteHeader(int status) {
  if (committed_ || status_ != 0) return;
  if (status >= 100 && status < 200) return;  // informational answers are not supported
  if (status < 100 || status > 999) {
    log::Printf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  status_ = status;
}

// Written straight to the connection, which keeps the order because pending_ is still empty before
// the commit. Once the response is committed this sends nothing and returns err_, empty if no
// write has failed, so the body read that called it goes on.
base::Error Response::SendContinue() {
  if (committed_ || continueSent_ || err_) return err_;
  continueSent_ = true;
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  if (base::Error err = conn_.Write(kContinue, sizeof kContinue - 1)) return Broken(err);
  return {};
}

void Response::Commit() {
  committed_ = true;
  if (status_ == 0) status_ = 200;
  // From here on, changes the handler makes through Header() no longer reach the wire.
  committedHeader_ = header_;
  std::string length = committedHeader_.Get("Content-Length");
  if (!length.empty()) {
    // A length that does not parse is dropped and the response goes on as if none had been
    // declared.
    if (auto v = ParseContentLength(length)) {
      declared_ = *v;
    } else {
      log::Printf("http: invalid Content-Length of %s", base::Quote(length).c_str());
      committedHeader_.Del("Content-Length");
    }
  }
  if (!StatusAllowsBody(status_) || (isHead_ && declared_ >= 0)) {
    framing_ = Framing::kNone;
    WriteHead();
  } else if (declared_ >= 0) {
    framing_ = Framing::kLength;
    WriteHead();
  }
  // Otherwise the framing waits until the body outgrows the gathering buffer or the
  // handler returns.
}

// Reached when the body has outgrown the gathering buffer with no declared length. HTTP/1.0 has no
// chunked coding, so there the close of the connection marks the end.
void Response::DecideStreaming() {
  if (isHead_) {
    framing_ = Framing::kNone;
  } else if (!http10_) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kUntilClose;
  }
  WriteHead();
}

// Bytes of this body left on the connection would be parsed as the next request, so if they cannot
// be read out the connection must end. Discard() also gives up on a failed or abandoned body and
// on a client still waiting for "100 Continue".
void Response::SettleRequestBody() {
  if (body_.Ended()) return;
  if (!body_.Discard(kDrainLimit)) close_ = true;
}

// Only queues the head in pending_; a later Emit() or Flush() sends it. The request body is
// settled first because that may set close_, which the Connection line below depends on.
void Response::WriteHead() {
  headWritten_ = true;
  // Read the request body out before answering: clients that send the whole request
  // before reading can otherwise deadlock against a large response.
  SettleRequestBody();
  std::string connection = committedHeader_.Get("Connection");
  if (!keepAliveRequested_ || HasToken(connection, "close") || framing_ == Framing::kUntilClose) {
    close_ = true;
  }
  if (http10_ && framing_ != Framing::kLength && framing_ != Framing::kNone) close_ = true;

  std::string& head = pending_;
  head.reserve(head.size() + 256);
  head.append("HTTP/1.1 ")
      .append(std::to_string(status_))
      .append(" ")
      .append(ReasonPhrase(status_));
  head.append("\r\n");
  bool keepLength = declared_ >= 0 && status_ != 204;
  for (const auto& [name, value] : committedHeader_.Fields()) {
    if (!ValidFieldName(name)) continue;
    if (SameName(name, "Transfer-Encoding")) continue;  // the framing is ours to choose
    if (SameName(name, "Content-Length") && !keepLength) continue;
    // The line is written below instead, so that the client does not get two, or one that
    // contradicts the close.
    if (SameName(name, "Connection") && close_) continue;
    head.append(name).append(": ");
    AppendFieldValue(head, value);
    head.append("\r\n");
  }
  if (!committedHeader_.Has("Date")) head.append("Date: ").append(HttpDate()).append("\r\n");
  // Only Finish() gets here without a declared length, when written_ is final: a handler that
  // wrote 5 bytes gets "Content-Length: 5".
  if (declared_ < 0 && framing_ == Framing::kLength) {
    head.append("Content-Length: ").append(std::to_string(written_)).append("\r\n");
  } else if (declared_ < 0 && framing_ == Framing::kNone && isHead_ && headCount_ > 0) {
    head.append("Content-Length: ").append(std::to_string(headCount_)).append("\r\n");
  }
  if (framing_ == Framing::kChunked) head.append("Transfer-Encoding: chunked\r\n");
  if (close_) {
    head.append("Connection: close\r\n");
  } else if (http10_ && !committedHeader_.Has("Connection")) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

// Keeps the first error, so later calls report the original cause and not a consequence of it.
base::Error Response::Broken(base::Error err) {
  if (!err_) err_ = std::move(err);
  close_ = true;
  return err_;
}

base::Error Response::Flush() {
  if (pending_.empty() || err_) return err_;
  base::Error err = conn_.Write(pending_.data(), pending_.size());
  // Cleared even when the write failed, so the same bytes are not sent twice.
  pending_.clear();
  if (err) return Broken(err);
  return {};
}

// Up to 4096 bytes in total are copied and wait for a larger write or Finish(). With a 200-byte
// head pending, 3000 bytes are queued; 5000 go out at once in one call with the head, which comes
// first to keep the order.
base::Error Response::Emit(const char* data, size_t n, std::string_view suffix) {
  if (err_) return err_;
  if (pending_.size() + n + suffix.size() <= kGatherSize) {
    pending_.append(data, n).append(suffix);
    return {};
  }
  iovec parts[3] = {{pending_.data(), pending_.size()},
                    {const_cast<char*>(data), n},
                    {const_cast<char*>(suffix.data()), suffix.size()}};
  base::Error err = conn_.Writev(parts, 3);
  pending_.clear();
  if (err) return Broken(err);
  return {};
}

base::Error Response::EmitChunk(const char* data, size_t n) {
  // A chunk of size zero would end the body.
  if (n == 0) return err_;
  char size[24];
  // Chunk sizes are hexadecimal: 255 bytes are announced as "ff".
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  pending_.append(size);
  return Emit(data, n, "\r\n");
}

bool Response::ClientGone() const {
  if (err_) return true;
  // Nothing reads the connection while the handler runs, so a closed one shows only as
  // the peer's end (a client's next pipelined request is not an end).
  struct pollfd p = {conn_.Fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

base::Error Response::Write(const char* data, size_t n) {
  if (WasCut()) return base::Error::New("http: write after the answer was cut");
  if (!committed_) Commit();
  if (err_) return err_;
  if (framing_ == Framing::kNone && !isHead_) {
    return base::Error::New("http: request method or response status code does not allow body");
  }
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) {
    overrun_ = true;
    return base::Error::New("http: wrote more than the declared Content-Length");
  }
  if (n == 0) return {};
  if (isHead_) {
    // The head is the one a GET would get; the body itself is dropped.
    headCount_ += static_cast<int64_t>(n);
    written_ += static_cast<int64_t>(n);
    if (framing_ == Framing::kUndecided && headCount_ > static_cast<int64_t>(kGatherSize)) {
      DecideStreaming();
      return Flush();
    }
    return {};
  }
  written_ += static_cast<int64_t>(n);
  switch (framing_) {
    case Framing::kUndecided: {
      if (gathered_.size() + n <= kGatherSize) {
        gathered_.append(data, n);
        return {};
      }
      DecideStreaming();
      std::string gathered = std::move(gathered_);
      gathered_.clear();
      if (framing_ == Framing::kChunked) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", gathered.size() + n);
        pending_.append(size).append(gathered);
        return Emit(data, n, "\r\n");
      }
      pending_.append(gathered);
      return Emit(data, n);
    }
    case Framing::kChunked:
      return EmitChunk(data, n);
    default:
      return Emit(data, n);
  }
}

void Response::Finish() {
  if (WasCut()) {
    // What went out stays a fragment: the chunked ending, or the declared length's
    // rest, never follows, and only the connection's close ends it.
    if (headWritten_) Flush();
    close_ = true;
    return;
  }
  if (!committed_) Commit();
  if (framing_ == Framing::kUndecided) {
    if (isHead_) {
      framing_ = Framing::kNone;
    } else {
      framing_ = Framing::kLength;  // written_ == gathered_.size(): the exact length
    }
    WriteHead();
    pending_.append(gathered_);
    gathered_.clear();
  } else if (framing_ == Framing::kChunked) {
    pending_.append("0\r\n\r\n");
  }
  Flush();
  // A body cut short of its declared length can only be told by closing.
  if (declared_ >= 0 && written_ != declared_ && !isHead_ && StatusAllowsBody(status_)) {
    close_ = true;
  }
  if (overrun_) close_ = true;
  if (!close_) SettleRequestBody();
}

bool Response::Reusable() const { return !close_ && !err_ && body_.Ended(); }

}  // namespace vexlin::http
