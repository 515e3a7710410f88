#include "internal/client/pin.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/cert/fingerprint.h"

namespace vexlin::client {
namespace {

// The handshake runs on the thread that drives the handle (curl_easy_perform or
// curl_multi_perform), which is also the one that then builds the error line.
thread_local std::string refusedFingerprint;

// Where an SSL_CTX keeps the pin it checks against.
int PinIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

// Called by OpenSSL for each certificate of the chain, with its own verdict, which is
// set aside: only the agent's own certificate (depth 0) counts, and only its digest.
int CheckPin(int /*preverified*/, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = static_cast<const std::string*>(
      ssl == nullptr ? nullptr : SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PinIndex()));
  const std::string seen = cert::Sha256Fingerprint(X509_STORE_CTX_get_current_cert(store));
  if (pin != nullptr && !seen.empty() && seen == *pin) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  refusedFingerprint = seen.empty() ? "(none)" : seen;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

CURLcode SetUpContext(CURL* /*easy*/, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (SSL_CTX_set_ex_data(ctx, PinIndex(), user) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, CheckPin);
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> ParsePin(std::string_view text) {
  return cert::NormalizeFingerprint(text);
}

void SetPinnedCertificate(CURL* easy, const std::string* pin) {
  // libcurl's own checks are off; CheckPin is the check, and it fails the handshake.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session shows no certificate; every connection shows it afresh.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SetUpContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(pin));
}

std::string TakeRefusedFingerprint() {
  std::string seen;
  seen.swap(refusedFingerprint);
  return seen;
}

}  // namespace vexlin::client
