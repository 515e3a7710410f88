// The ResponseWriter of an HTTP/1.x request. The status and headers are fixed by the
// first Write (or when the handler returns). Body bytes are gathered up to 4 KiB:
// a handler that returns within that gets an exact "Content-Length"; a longer body
// without a declared length is sent chunked (HTTP/1.1) or ends with the connection
// (HTTP/1.0). Large writes leave straight from the handler's buffer.
#pragma once

#include <cstdint>
#include <string>

#include "internal/http/conn.h"
#include "internal/http/http1_body.h"
#include "internal/http/message.h"

namespace vexlin::http {

class Response : public ResponseWriter {
 public:
  // `keepAlive`: the request allows another request on the connection.
  Response(Conn& conn, const Request& req, RequestBody& body, bool keepAlive);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(const char* data, size_t n) override;
  bool HeadSent() const override { return committed_; }
  int Status() const override { return status_; }
  // The connection failed, or the client has closed (or half-closed) it.
  bool ClientGone() const override;

  // Answers "100 Continue" unless the response has already begun.
  base::Error SendContinue();
  // Sends whatever the handler left: the head if not yet sent, gathered bytes, the
  // chunked ending. Called once the handler has returned.
  void Finish();
  // True when the connection can carry the next request.
  bool Reusable() const;
  // The failure of a write to the connection, if one failed.
  const base::Error& Error() const { return err_; }

 private:
  enum class Framing { kUndecided, kLength, kChunked, kUntilClose, kNone };

  void Commit();
  void DecideStreaming();
  void WriteHead();
  // Makes the unread rest of the request body go away, or marks the connection to close.
  void SettleRequestBody();
  // Queues or sends `data` (followed by `suffix`) after the pending bytes.
  base::Error Emit(const char* data, size_t n, std::string_view suffix = {});
  base::Error EmitChunk(const char* data, size_t n);
  base::Error Flush();
  base::Error Broken(base::Error err);

  Conn& conn_;
  RequestBody& body_;
  const bool isHead_;
  const bool http10_;
  const bool keepAliveRequested_;

  Headers header_;           // what the handler sees and may change until the commit
  Headers committedHeader_;  // the copy the head is written from
  int status_ = 0;
  bool committed_ = false;
  bool headWritten_ = false;
  bool continueSent_ = false;
  Framing framing_ = Framing::kUndecided;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote (and had accepted)
  bool overrun_ = false;   // the handler tried to write past its Content-Length
  bool close_ = false;     // the connection ends after this response
  base::Error err_;        // the connection failed while writing
  std::string gathered_;   // kUndecided: body bytes waiting for the framing decision
  int64_t headCount_ = 0;  // HEAD: bytes the handler wrote and we dropped
  std::string pending_;    // bytes for the wire not yet sent (head, small pieces)
};

}  // namespace vexlin::http
