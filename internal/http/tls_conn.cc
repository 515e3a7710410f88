/*
 * Runs the server side of an OpenSSL session over the TCP socket. SSL calls reach the socket
 * through BioRead and BioWrite, which note what it reported in lastRead_ and lastWriteError_; Read
 * and CallError turn those notes into the caller's result. Handshake must succeed before Read,
 * Write or Writev do any work. Outgoing data passes through SslWrite, which sends up to one
 * record's worth directly and collects the records of anything larger in gathered_. Once fatal_ is
 * set, reads and writes are refused and no close_notify is sent.
 */
#include "internal/http/tls_conn.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/http/conn_util.h"
#include "internal/http/linger.h"
#include "internal/http/tls_keypair.h"

namespace vexlin::http {
namespace {

// TLS records begin with a content type of 20 to 23 (a handshake is 22); an HTTP
// request begins with the letters of its method.
bool LooksLikeHTTP(unsigned char first) { return first >= 'A' && first <= 'Z'; }

}  // namespace

TlsConn::TlsConn(int fd, std::string localAddr, std::string remoteAddr, SSL_CTX* ctx)
    : TcpConn(fd, std::move(localAddr), std::move(remoteAddr)) {
  ssl_ = SSL_new(ctx);
  // A failure in here leaves ssl_ null; Handshake reports it, and the destructor and HasBuffered
  // test for it.
  if (!ssl_) return;
  BIO* bio = BIO_new(BioMethod());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // The session takes over the single reference for both directions, so SSL_free releases the BIO
  // as well.
  SSL_set_bio(ssl_, bio, bio);
}

TlsConn::~TlsConn() {
  if (ssl_) {
    // This runs before the base destructor closes the descriptor, so the alert can still go out.
    // After Close the socket is shut down and nothing is tried.
    if (!Closed()) SendCloseNotify();
    SSL_free(ssl_);
  }
}

BIO_METHOD* TlsConn::BioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexlin socket");
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

int TlsConn::BioRead(BIO* bio, char* buf, size_t n, size_t* done) {
  auto* c = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // The whole result is kept because the return value cannot tell a passed deadline, the stream's
  // end and a socket error apart.
  c->lastRead_ = c->SocketRead(buf, n);
  if (c->lastRead_.n > 0) {
    *done = c->lastRead_.n;
    return 1;
  }
  // A passed deadline is a retry for OpenSSL: the record state stays intact, so a
  // later read (with a new deadline) can go on from where this one stopped.
  if (c->lastRead_.timeout) BIO_set_retry_read(bio);
  *done = 0;
  return 0;
}

int TlsConn::BioWrite(BIO* bio, const char* data, size_t n, size_t* done) {
  auto* c = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // While gathering, a record counts as written once it is in gathered_. Sixteen full records
  // carry 16 * 16384 = 262144 bytes of plaintext alone, so the sixteenth reaches kGatherBytes at
  // the latest and triggers a send.
  if (c->gathering_) {
    c->gathered_.append(data, n);
    if (c->gathered_.size() >= kGatherBytes) {
      if (base::Error err = c->SendGathered()) {
        c->lastWriteError_ = err;
        *done = 0;
        return 0;
      }
    }
    *done = n;
    return 1;
  }
  iovec v{const_cast<char*>(data), n};
  if (base::Error err = c->SocketWritev(&v, 1, c->dontWait_)) {
    c->lastWriteError_ = err;
    *done = 0;
    return 0;
  }
  *done = n;
  return 1;
}

long TlsConn::BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* c = static_cast<TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      // OpenSSL asks this after a failed read; a yes lets SSL_OP_IGNORE_UNEXPECTED_EOF treat a
      // bare TCP end as a clean one.
      return c->lastRead_.eof ? 1 : 0;
    default:
      return 0;
  }
}

// Retires the session, then looks for the cause at the socket before asking OpenSSL, which knows
// such failures only in general terms.
base::Error TlsConn::CallError(const char* op, int rc) {
  fatal_ = true;
  if (lastRead_.timeout) {
    ERR_clear_error();
    return TimeoutError(op, LocalAddr(), RemoteAddr());
  }
  if (lastRead_.err) {
    ERR_clear_error();
    return lastRead_.err;
  }
  if (lastWriteError_) {
    ERR_clear_error();
    return lastWriteError_;
  }
  if (lastRead_.eof) {
    ERR_clear_error();
    return base::Error::New("EOF");
  }
  // This must come before OpenSSLErrorText, which empties the error queue that SSL_get_error
  // inspects.
  int code = SSL_get_error(ssl_, rc);
  std::string reason = OpenSSLErrorText(code == SSL_ERROR_SYSCALL ? "EOF" : "unknown error");
  return base::Error::New(reason == "EOF" ? reason : "tls: " + reason);
}

base::Error TlsConn::Handshake(std::chrono::steady_clock::time_point deadline) {
  if (!ssl_) return base::Error::New("tls: " + OpenSSLErrorText("cannot create the session"));
  SetReadDeadline(deadline);

  // Look at the first byte without taking it, to tell plain HTTP from TLS.
  IoResult wait = SocketWaitReadable();
  if (wait.timeout) {
    SetReadDeadline(std::nullopt);
    return TimeoutError("read", LocalAddr(), RemoteAddr());
  }
  if (wait.err) return wait.err;
  unsigned char first = 0;
  ssize_t got;
  do {
    got = ::recv(Fd(), &first, 1, MSG_PEEK);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return base::Error::New("EOF");
  if (got < 0) return SocketOpError("read", LocalAddr(), RemoteAddr(), errno);
  // The 'G' of GET is 71, within 65 to 90; the 22 of a TLS handshake is not.
  if (LooksLikeHTTP(first)) {
    static constexpr char kAnswer[] =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    iovec v{const_cast<char*>(kAnswer), sizeof kAnswer - 1};
    if (!SocketWritev(&v, 1)) {
      // Read what the client still sends, so that closing does not reset the connection
      // before the client has read the answer.
      TcpConn::CloseWrite();
      SetReadDeadline(LingerDeadline(deadline));
      DiscardInput([this](char* buf, size_t n) { return SocketRead(buf, n); });
    }
    SetReadDeadline(std::nullopt);
    return base::Error::New(kHTTPToHTTPSText);
  }

  // SSL_get_error consults the thread's error queue and CallError the two notes, so leftovers from
  // an earlier call would be blamed on this one.
  ERR_clear_error();
  lastRead_ = {};
  lastWriteError_ = {};
  int rc = SSL_accept(ssl_);
  // The deadline covers the handshake alone. CallError still sees a time-out, as that is noted in
  // lastRead_.
  SetReadDeadline(std::nullopt);
  if (rc != 1) return CallError("read", rc);
  established_ = true;
  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &protoLen);
  // The name is not zero-terminated, hence the length; with no protocol agreed, alpn_ stays empty.
  if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), protoLen);
  return {};
}

IoResult TlsConn::Read(char* buf, size_t n) {
  IoResult r;
  if (fatal_ || !established_) {
    r.err = base::Error::New("tls: the connection cannot be used any more");
    return r;
  }
  ERR_clear_error();
  lastRead_ = {};
  lastWriteError_ = {};
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) {
    r.n = got;
    return r;
  }
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_ZERO_RETURN) {
    r.eof = true;  // close_notify, or (as configured) the TCP stream's end
    return r;
  }
  // Not fatal: a later Read can resume the half-received record. A time-out during the handshake
  // goes to CallError instead and ends the session.
  if (code == SSL_ERROR_WANT_READ && lastRead_.timeout) {
    r.timeout = true;
    return r;
  }
  // An end that OpenSSL did not accept as clean is still eof to the caller, but it retires the
  // session.
  if (lastRead_.eof && !lastRead_.err) {
    ERR_clear_error();
    fatal_ = true;
    r.eof = true;
    return r;
  }
  r.err = CallError("read", rc);
  return r;
}

base::Error TlsConn::SendGathered() {
  iovec v{gathered_.data(), gathered_.size()};
  base::Error err = SocketWritev(&v, 1, false);
  // Emptied after a failure too, since part of the bytes may already have gone out.
  gathered_.clear();
  return err;
}

base::Error TlsConn::SslWrite(const char* data, size_t n) {
  if (n <= kMaxRecordPlaintext) return SslWriteRecords(data, n);
  // Many records: gather them and send a few large pieces, not a socket write per
  // 16 KiB record; each write costs a system call and a trip through the TCP stack.
  if (gathered_.capacity() < kGatherBytes + kMaxRecordBytes) {
    // BioWrite appends before it compares, so the buffer can hold 262143 bytes and then take one
    // more record of up to 18432.
    gathered_.reserve(kGatherBytes + kMaxRecordBytes);
  }
  gathering_ = true;
  base::Error err = SslWriteRecords(data, n);
  gathering_ = false;
  if (err) {
    gathered_.clear();
    return err;
  }
  // Empty when the last record reached the threshold and BioWrite sent everything.
  if (gathered_.empty()) return {};
  if (base::Error sendErr = SendGathered()) {
    // This send happens outside any SSL call, so CallError has not marked the session. OpenSSL
    // already counts these records as sent, and the stream cannot continue without them.
    fatal_ = true;
    return sendErr;
  }
  return {};
}

base::Error TlsConn::SslWriteRecords(const char* data, size_t n) {
  while (n > 0) {
    ERR_clear_error();
    lastRead_ = {};
    lastWriteError_ = {};
    size_t done = 0;
    int rc = SSL_write_ex(ssl_, data, n, &done);
    if (rc != 1) return CallError("write", rc);
    data += done;
    n -= done;
  }
  return {};
}

base::Error TlsConn::Write(const char* data, size_t n) {
  if (fatal_ || !established_)
    return base::Error::New("tls: the connection cannot be used any more");
  return SslWrite(data, n);
}

base::Error TlsConn::Writev(const struct iovec* iov, int iovcnt) {
  if (fatal_ || !established_)
    return base::Error::New("tls: the connection cannot be used any more");
  // Small pieces (a response head, chunk framing) share one record; large ones go to
  // SSL_write straight from the caller's memory.
  constexpr size_t kGather = 16384;
  char gather[kGather];
  size_t used = 0;
  for (int i = 0; i < iovcnt; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    size_t len = iov[i].iov_len;
    if (len == 0) continue;
    // With pieces of 200, 16000 and 500 bytes, the first two are gathered to 16200; the third
    // would make 16700, so the 16200 go out first and the 500 follow directly, which keeps the
    // order.
    if (used + len <= kGather) {
      std::memcpy(gather + used, p, len);
      used += len;
      continue;
    }
    if (used > 0) {
      if (base::Error err = SslWrite(gather, used)) return err;
      used = 0;
    }
    if (base::Error err = SslWrite(p, len)) return err;
  }
  if (used > 0) return SslWrite(gather, used);
  return {};
}

// Read-ahead may already have taken later records off the socket, where polling the descriptor no
// longer shows them; SSL_has_pending counts those unprocessed bytes too.
bool TlsConn::HasBuffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

void TlsConn::SendCloseNotify() {
  if (!established_ || fatal_ || notified_) return;
  // Set before the attempt, so a failed one is not repeated.
  notified_ = true;
  dontWait_ = true;
  ERR_clear_error();
  // Only sends our alert and does not wait for the peer's. With dontWait_ set, a full send buffer
  // makes it fail at once, and the result is ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  dontWait_ = false;
}

void TlsConn::CloseWrite() {
  // The alert has to go first, because nothing can be sent once the sending direction is shut.
  SendCloseNotify();
  TcpConn::CloseWrite();
}

}  // namespace vexlin::http
