// The server's TLS contexts. Both HTTPS modes offer "h2" and then "http/1.1" by ALPN.
// The file mode takes a PEM chain and key from files and speaks TLS 1.0 to 1.3; the
// in-memory mode takes exactly one certificate and key with the configured minimum.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/http/server.h"

namespace vexlin::http {

// Loads both PEM files (see LoadX509KeyPair) into a new context.
base::Error NewFileTLSContext(const std::string& certFile, const std::string& keyFile,
                              std::shared_ptr<SSL_CTX>* out);

// A context holding exactly the configured certificate and key.
base::Error NewConfigTLSContext(const TLSConfig& config, std::shared_ptr<SSL_CTX>* out);

}  // namespace vexlin::http
