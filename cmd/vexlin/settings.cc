/*
 * Builds the server configuration in two layers. The environment fills each field first, falling
 * back to a built-in default, then the flags are bound to those same fields and parsed over them.
 * That order gives flags the last word and lets the usage listing show the environment's values as
 * defaults.
 */
#include "cmd/vexlin/settings.h"

#include <cstdlib>

#include "internal/base/strings.h"

namespace vexlin::cmd {

std::string Getenv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
  // An empty variable counts as unset, so the environment can't blank a setting that has a
  // non-empty default; a flag such as "-listen=" can.
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

int64_t getenvInt64(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
  if (value == nullptr || *value == '\0') return fallback;
  // A value that doesn't parse is dropped without a message. Ranges aren't checked here: "-1"
  // comes back as -1.
  return base::ParseDecimalInt64(value).value_or(fallback);
}

bool getenvBool(const char* name, bool fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
  if (value == nullptr || *value == '\0') return fallback;
  bool parsed = fallback;
  // With a fallback of true, "0" gives false, but "no" doesn't parse and gives true.
  return flag::ParseBool(value, &parsed) ? parsed : fallback;
}

server::Config parseFlags(const std::string& program, const std::vector<std::string>& args,
                          std::ostream& out, flag::Outcome* outcome) {
  server::Config cfg;
  cfg.ListenAddr = Getenv("VEXLIN_LISTEN", ":16445");
  cfg.AdminToken = Getenv("VEXLIN_ADMIN_TOKEN", "");
  cfg.TLSCertFile = Getenv("VEXLIN_TLS_CERT", "");
  cfg.TLSKeyFile = Getenv("VEXLIN_TLS_KEY", "");
  cfg.HealthHostUUID = Getenv("VEXLIN_HOST_UUID", "");
  cfg.MaxReadBytes = getenvInt64("VEXLIN_MAX_READ_BYTES", server::kDefaultMaxReadBytes);
  cfg.PlainHTTP = getenvBool("VEXLIN_PLAIN_HTTP", true);
  cfg.nbdConnections = getenvInt64("VEXLIN_NBD_CONNECTIONS", server::kDefaultnbdConnections);

  // Created after the environment has been read, since the fields' values at registration become
  // the defaults in the listing.
  flag::FlagSet flags(program, out);
  flags.String(&cfg.ListenAddr, "listen", "listen address");
  // The token is a secret: the usage listing never shows it.
  flags.String(&cfg.AdminToken, "admin-token", "token required for internal agent APIs",
               /*showDefault=*/false);
  flags.String(&cfg.TLSCertFile, "tls-cert", "TLS certificate file");
  flags.String(&cfg.TLSKeyFile, "tls-key", "TLS key file");
  flags.String(&cfg.HealthHostUUID, "host-uuid", "host UUID reported in health");
  flags.Int64(&cfg.MaxReadBytes, "max-read-bytes", "max single HTTP read bytes");
  flags.Bool(&cfg.PlainHTTP, "plain-http", "serve plain HTTP instead of HTTPS");
  flags.Int64(&cfg.nbdConnections, "nbd-connections",
              "most NBD connections per transfer when the server allows several");
  *outcome = flags.Parse(args);
  // cfg is returned after help and syntax errors as well, so the caller must look at *outcome
  // before using it.
  return cfg;
}

}  // namespace vexlin::cmd
