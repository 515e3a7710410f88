// The runtime self-signed certificate: made in memory once per start, for serving
// HTTPS when no certificate files are configured. A fresh ECDSA P-256 key, a random
// 128-bit serial number, common name "vexlin", valid from an hour ago for 365 days,
// for TLS server authentication only. Its subject alternative names are the names a
// client on this machine or beside it reaches the agent by: localhost, 127.0.0.1, ::1,
// the machine's host name and the listen address's host, so that a client given the
// certificate as its trusted one (or its fingerprint, fingerprint.h) can check it
// instead of checking nothing.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::cert {

// The TLS credential: the certificate (a chain of one) and its private key.
struct Credential {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
};

// Makes a new key and certificate for an agent listening on `listenAddr` ("host:port",
// "[v6]:port" or ":port"). On failure `out` is left empty and the error is the failing
// step's ("generate ECDSA P-256 key: ...").
base::Error GenerateRuntimeSelfSigned(Credential* out, std::string_view listenAddr = "");

// The subject alternative names for `listenAddr`, in order and without repeats: DNS
// names as "DNS:name", addresses as "IP:addr". The host of the address counts unless
// it is empty or a wildcard address (0.0.0.0, ::), which no client connects to.
std::vector<std::string> RuntimeNames(std::string_view listenAddr, const std::string& hostName);

}  // namespace vexlin::cert
