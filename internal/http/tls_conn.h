// A TLS client connection: OpenSSL over the TcpConn socket through a BIO of our own, so
// that the read deadline bounds every socket read inside a TLS record (a client cannot
// stall the handshake or a request header half-way through a record) and writes never
// raise SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "internal/http/tcp_conn.h"

namespace vexlin::http {

// The text of the handshake error of a client that spoke plain HTTP to the TLS port.
inline constexpr const char* kHTTPToHTTPSText = "client sent an HTTP request to an HTTPS server";

class TlsConn : public TcpConn {
 public:
  // Takes ownership of `fd`; the connection holds its own reference to `ctx`.
  TlsConn(int fd, std::string localAddr, std::string remoteAddr, SSL_CTX* ctx);
  ~TlsConn() override;

  // The server side of the handshake, which must end by `deadline`. A client whose first
  // bytes are plain HTTP gets the raw answer "HTTP/1.0 400 Bad Request" and the error
  // kHTTPToHTTPSText. A client that just closes gives "EOF".
  base::Error Handshake(std::chrono::steady_clock::time_point deadline);

  IoResult Read(char* buf, size_t n) override;
  base::Error Write(const char* data, size_t n) override;
  base::Error Writev(const struct iovec* iov, int iovcnt) override;
  bool HasBuffered() const override;
  // Sends close_notify (if the send buffer has room), then ends the sending direction.
  void CloseWrite() override;
  std::string NegotiatedProtocol() const override { return alpn_; }

 private:
  static int BioRead(BIO* bio, char* buf, size_t n, size_t* done);
  static int BioWrite(BIO* bio, const char* data, size_t n, size_t* done);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* BioMethod();

  // The error of a failed SSL call, from what the socket saw or from OpenSSL.
  base::Error CallError(const char* op, int rc);
  base::Error SslWrite(const char* data, size_t n);
  base::Error SslWriteRecords(const char* data, size_t n);
  base::Error SendGathered();

  // The most plaintext one TLS record carries, and the most bytes it takes on the wire.
  static constexpr size_t kMaxRecordPlaintext = 16384;
  static constexpr size_t kMaxRecordBytes = kMaxRecordPlaintext + 2048;
  // Gathered records go out once this many bytes are waiting.
  static constexpr size_t kGatherBytes = 256 * 1024;
  // Sends close_notify once, without waiting for room in the send buffer.
  void SendCloseNotify();

  SSL* ssl_ = nullptr;
  IoResult lastRead_;           // the socket read seen during the current SSL call
  base::Error lastWriteError_;  // the socket write failure during the current SSL call
  bool dontWait_ = false;       // socket writes must not block (close_notify)
  bool established_ = false;    // the handshake finished
  bool fatal_ = false;          // an SSL call failed; the session may not be used again
  bool notified_ = false;       // close_notify was sent
  bool gathering_ = false;      // BioWrite adds records to gathered_ instead of sending them
  std::string gathered_;        // encrypted records not yet sent
  std::string alpn_;
};

}  // namespace vexlin::http
