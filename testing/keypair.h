// Certificates made on the spot for TLS tests.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vexlin::testing {

// A self-signed certificate and its key, valid from an hour ago for a day.
struct TestKeyPair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;
  std::string keyPEM;             // PKCS#8
  std::string traditionalKeyPEM;  // "RSA PRIVATE KEY" / "EC PRIVATE KEY" where there is one
};

// `type` is "RSA" (2048 bits), "EC" (P-256) or "ED25519".
TestKeyPair MakeKeyPair(const std::string& type);

// A TLS server context with a fresh EC certificate (clients are not expected to verify
// it) that picks "h2" by ALPN and refuses clients that do not offer it.
class TestTls {
 public:
  TestTls();
  ~TestTls();
  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;
  SSL_CTX* Ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace vexlin::testing
