/*
 * Makes self-signed certificates in memory with OpenSSL, and a TLS server context that uses one.
 * MakeKeyPair generates the key, fills in and signs the certificate, then writes both as PEM
 * through memory BIOs that BioText drains. TestTls installs an EC pair and the ALPN callback
 * SelectH2.
 */
#include "testing/keypair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vexlin::testing {
namespace {

// Takes over `bio` and frees it. The text is copied first because `data` points into the BIO's own
// buffer.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) {
  // ALPN lists put a length byte before each name, here 2 for "h2".
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TestKeyPair MakeKeyPair(const std::string& type) {
  TestKeyPair kp;
  EVP_PKEY* key = type == "RSA"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                  : type == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  kp.key.reset(key, EVP_PKEY_free);
  X509* x = X509_new();
  kp.cert.reset(x, X509_free);
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // The subject doubles as the issuer, so it must be filled in first; signing comes last because
  // the signature covers these fields.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  X509_sign(x, key, type == "ED25519" ? nullptr : EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  kp.certPEM = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.keyPEM = BioText(b);
  if (type != "ED25519") {
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    kp.traditionalKeyPEM = BioText(b);
  }
  return kp;
}

TestTls::TestTls() {
  TestKeyPair kp = MakeKeyPair("EC");
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so `kp` may go when the
  // constructor ends.
  SSL_CTX_use_certificate(ctx_, kp.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, kp.key.get());
  SSL_CTX_set_alpn_select_cb(ctx_, SelectH2, nullptr);
}

TestTls::~TestTls() { SSL_CTX_free(ctx_); }

}  // namespace vexlin::testing
