// The request and response types every handler sees, whichever protocol (HTTP/1.1 or
// HTTP/2) carried the request. Bodies stream in both directions: a handler reads the
// request body piece by piece and writes the response body as it has it, so that a
// large upload or download never needs more than one copy in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::http {

// Header fields in arrival order. Names compare without regard to ASCII letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One read from a body.
struct BodyRead {
  size_t n = 0;      // bytes placed in the buffer
  bool eof = false;  // the body has ended (may come with n > 0 only from wrappers)
  base::Error err;   // the body could not be read
};

// A request body as a stream. Read blocks until at least one byte is there, the body
// has ended, or the connection failed.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual BodyRead Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;    // the request target as sent
  std::string path;      // the percent-decoded path
  std::string rawQuery;  // what follows "?" in the target, undecoded
  std::string proto;     // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  Headers header;
  std::string remoteAddr;      // "ip:port" of the client
  int64_t contentLength = -1;  // declared body length, -1 when unknown
  BodyReader* body = nullptr;  // never null while a handler runs

  // The first value of `key` in the query, percent-decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// The answer to one request. Headers may be changed until the head is sent; the head
// (status line and headers) goes out with the first body write or, if the handler
// writes nothing, when the handler returns. A response whose "Content-Length" was
// declared and not reached when the handler returns ends the connection (HTTP/2: the
// stream is reset), so the client sees a truncated body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Records the status (the first call counts). Nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Sends the head if not yet sent, then the bytes. An error means the client cannot
  // be reached any more (or more bytes than declared were written).
  virtual base::Error Write(const char* data, size_t n) = 0;
  // True once the head has been sent.
  virtual bool HeadSent() const = 0;
  // The status as it stands: the one WriteHeader recorded, 200 once bytes went without
  // one, 0 while the handler has decided nothing (the answer will then be 200).
  virtual int Status() const = 0;
  // True once the client can no longer take the answer: it closed its connection or
  // reset the stream. Never waits. A handler that works a long time before its first
  // byte looks at it to give up early instead of finishing work nobody will see.
  virtual bool ClientGone() const { return false; }

  // The answer cannot be finished: a streamed body failed after its head went out.
  // Once the handler returns, the client meets a transport failure, never a complete,
  // well-framed body: HTTP/1.x closes the connection without the chunked ending (or
  // short of the declared length), HTTP/2 resets the stream. Nothing more is sent, and
  // later writes fail. Called before the head went out, no answer goes at all. Any
  // streamed route uses it the same way: write the body, and on a failure after
  // HeadSent() call Cut() and return.
  // A writer that wraps another passes both on.
  virtual void Cut() { cut_ = true; }
  virtual bool WasCut() const { return cut_; }

 private:
  bool cut_ = false;
};

}  // namespace vexlin::http
