// The HTTP server: one listening socket, one thread per accepted connection, HTTP/1.x
// everywhere and HTTP/2 over TLS when the client chooses "h2" by ALPN.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/http/conn_options.h"
#include "internal/http/message.h"

namespace vexlin::http {

// Runs one request. It may block (NBD calls do); other requests go on meanwhile.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// The text of the error that ListenAndServe and ListenAndServeTLS return after Close.
inline constexpr const char* kServerClosedText = "http: Server closed";

// The one error value with kServerClosedText that serving returns after Close, so that
// callers can recognise it with Is().
base::Error ErrServerClosed();

// A TLS configuration made in memory (instead of certificate files).
struct TLSConfig {
  std::shared_ptr<X509> certificate;  // the one certificate of the chain
  std::shared_ptr<EVP_PKEY> privateKey;
  int minVersion = 0;  // e.g. TLS1_2_VERSION; 0 leaves the library's default
};

struct ServerOptions {
  std::string addr;  // host:port; empty means ":http" or ":https"
  Handler handler;
  // The time bounds of every connection.
  ConnOptions conn;
  // The most client connections open at once; 0 derives it from the descriptor limit
  // when serving starts (DefaultMaxConns). At the cap the connection idle longest (one
  // waiting for a request of which no byte has come, HTTP/1.x only) is closed to make
  // room for a waiting client; with none idle, clients wait in the listen queue until
  // a connection ends.
  size_t maxConns = 0;
  // Called once per serve, from the serving thread, when the socket listens and the
  // TLS credential is loaded: from then on clients are accepted. May be empty.
  std::function<void()> onListening;
};

// The connection cap for a soft descriptor limit of `softLimit`: half of what is left
// after 64 descriptors for the process's own files (listener, log, certificates, the
// sanitizers' and libraries' needs), since each client connection may hold one NBD
// connection beside its own socket; never below 16.
size_t MaxConnsFor(uint64_t softLimit);

// MaxConnsFor the process's current soft descriptor limit.
size_t DefaultMaxConns();

// Raises the soft limit on open descriptors to the hard limit and returns the soft
// limit in force afterwards. Logs one line if the limit cannot be raised.
uint64_t RaiseDescriptorLimit();

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // In-memory TLS credential used by ListenAndServeTLS when both file names are empty.
  void SetTLSConfig(TLSConfig config);

  // Serves plain HTTP/1.x until Close or a fatal accept error; always returns an error.
  base::Error ListenAndServe();
  // Opens the socket, then loads the PEM files (unless both are empty and a TLSConfig
  // was set), then serves HTTPS. Always returns an error.
  base::Error ListenAndServeTLS(const std::string& certFile, const std::string& keyFile);

  // The port the listener bound, which tells a caller that asked for port 0 where to
  // connect; 0 until serving has opened its socket.
  int Port() const;

  // Client connections being served now, by protocol (those still in their TLS
  // handshake count in neither). Never waits.
  struct ConnectionCounts {
    int64_t http1 = 0;
    int64_t http2 = 0;
  };
  ConnectionCounts Connections() const;

  // Closes the listener, then every open connection at once, including those with
  // requests in progress. Serving then returns kServerClosedText. Safe from any thread.
  void Close();
  // Stops accepting: the listener is closed, HTTP/1.x connections between requests are
  // closed now and the others as soon as their request has ended; requests in progress
  // go on. Serving returns kServerClosedText; Close ends what is left. Safe from any
  // thread.
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlin::http
