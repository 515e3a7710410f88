/*
 * Builds a P-256 key and an X.509 certificate signed with that same key, without touching the
 * disk. The order matters at the end: the signature covers the serial, dates, names, public key
 * and extensions, so all of them are set before X509_sign runs. A failing step returns through
 * StepError, which turns the oldest entry of OpenSSL's per-thread error queue into the error text.
 * The caller's Credential is filled only after signing has succeeded.
 */
#include "internal/cert/selfsigned.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

namespace vexlin::cert {
namespace {

constexpr long kHour = 60 * 60;
constexpr long kValidity = 365L * 24 * kHour;

// The step's name and OpenSSL's reason for its failure.
base::Error StepError(const char* step) {
  unsigned long code = ERR_get_error();
  // Drops the later entries too, so that they cannot surface as the reason for some other failure
  // on this thread.
  ERR_clear_error();
  std::string text = step;
  text += ": ";
  if (code == 0) {
    text += "unknown error";
  } else if (const char* reason = ERR_reason_error_string(code)) {
    text += reason;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += buf;
  }
  return base::Error::New(std::move(text));
}

// Adds one extension in OpenSSL's configuration syntax ("critical,CA:FALSE").
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Error GenerateRuntimeSelfSigned(Credential* out) {
  *out = Credential{};
  // StepError reads the oldest queued error; one left behind by earlier OpenSSL calls on this
  // thread would be reported as the reason here.
  ERR_clear_error();

  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return StepError("generate ECDSA P-256 key");

  // 16 random bytes are a uniform draw from 0 to 2^128-1.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return StepError("draw serial number");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), BN_free);
  if (!serial) return StepError("draw serial number");

  // A client whose clock runs up to an hour behind still finds the certificate valid.
  time_t notBefore = ::time(nullptr) - kHour;
  time_t notAfter = ::time(nullptr) + kValidity;

  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return StepError("create certificate");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return StepError("create certificate");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) {
    return StepError("create certificate");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(x), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), notAfter)) {
    return StepError("create certificate");
  }
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("vexlin"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    return StepError("create certificate");
  }
  if (X509_set_pubkey(x, key.get()) != 1) return StepError("create certificate");
  if (!AddExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(x, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(x, NID_basic_constraints, "critical,CA:FALSE")) {
    return StepError("create certificate");
  }
  // X509_sign returns the signature's size, not 1, on success, hence the test for a positive
  // value.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return StepError("sign certificate");

  out->certificate = std::move(cert);
  out->privateKey = std::move(key);
  return {};
}

}  // namespace vexlin::cert
