// The agent's settings, resolved once at start-up and never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/http/conn_options.h"

namespace vexlin::server {

// The largest range one download may ask for, unless configured otherwise.
inline constexpr int64_t kDefaultMaxReadBytes = 8388608;

// The most NBD connections one transfer opens where its server offers multi-conn,
// unless configured otherwise, and the most it may be configured to.
inline constexpr int64_t kDefaultnbdConnections = 4;
inline constexpr int64_t kMaxnbdConnections = 16;

struct Config {
  std::string ListenAddr;      // host:port; an empty host means every local address
  std::string AdminToken;      // required by the administrative API; empty refuses all
  std::string TLSCertFile;     // PEM certificate chain for HTTPS
  std::string TLSKeyFile;      // PEM private key for HTTPS
  std::string HealthHostUUID;  // reported verbatim by the health route
  int64_t MaxReadBytes = 0;    // largest range one download may ask for; <= 0: the default
  bool PlainHTTP = false;      // true: plain HTTP; false: HTTPS
  // The most NBD connections per transfer where the server offers multi-conn; <= 0: the
  // default; above kMaxnbdConnections: that.
  int64_t nbdConnections = 0;
  // Not a setting of its own: tests shrink it. <= 0 means kDefaultDataBudgetBytes.
  int64_t dataBudgetBytes = 0;
  // Not a setting: how many downloads read at full pace at once (download_gate.h); tests
  // shrink it. <= 0 means DefaultDownloadsAtOnce().
  int downloadsAtOnce = 0;
  // The bounds of every client connection; tests shorten them.
  http::ConnOptions conn;
  // Not a setting: called once the listener accepts connections (the service manager's
  // readiness notification). May be empty.
  std::function<void()> onListening;
};

}  // namespace vexlin::server
