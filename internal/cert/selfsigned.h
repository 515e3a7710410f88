// The runtime self-signed certificate: made in memory once per start, for serving
// HTTPS when no certificate files are configured. A fresh ECDSA P-256 key, a random
// 128-bit serial number, common name "vexlin", valid from an hour ago for 365 days,
// for TLS server authentication only, and no names besides the common name, so that a
// client that checks host names or trusted authorities refuses it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/base/error.h"

namespace vexlin::cert {

// The TLS credential: the certificate (a chain of one) and its private key.
struct Credential {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
};

// Makes a new key and certificate. On failure `out` is left empty and the error is the
// failing step's ("generate ECDSA P-256 key: ...").
base::Error GenerateRuntimeSelfSigned(Credential* out);

}  // namespace vexlin::cert
