// Loading a certificate chain and its private key from PEM, with errors that tell an
// operator which input is wrong and how.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::http {

struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;  // the server's own certificate first
  std::shared_ptr<EVP_PKEY> privateKey;      // RSA, ECDSA or Ed25519
};

// Reads both files and parses them with X509KeyPair. A file that cannot be read gives
// "open <name>: <reason>".
base::Error LoadX509KeyPair(const std::string& certFile, const std::string& keyFile, KeyPair* out);

// Parses PEM text: every "CERTIFICATE" block of `certPEM`, and the first block of
// `keyPEM` whose type ends in "PRIVATE KEY". The key must belong to the first
// certificate.
base::Error X509KeyPair(std::string_view certPEM, std::string_view keyPEM, KeyPair* out);

// The reason of the oldest entry of this thread's OpenSSL error queue ("no shared
// cipher"), or `fallback` when the queue is empty. Clears the queue.
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace vexlin::http
