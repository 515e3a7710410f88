/*
 * Builds a P-256 key and an X.509 v3 certificate signed with that same key, all in memory.
 * GenerateRuntimeSelfSigned goes from key to serial, validity, names and extensions, and signs
 * last, because the signature covers everything set before it. The alternative names come from
 * RuntimeNames, which adds the machine's host name and the host of the listen address to the fixed
 * loopback names. A failing step returns an error worded from OpenSSL's error queue and leaves the
 * credential empty, since it is filled only after signing.
 */
#include "internal/cert/selfsigned.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "internal/base/strings.h"

namespace vexlin::cert {
namespace {

constexpr long kHour = 60 * 60;
constexpr long kValidity = 365L * 24 * kHour;

// The step's name and OpenSSL's reason for its failure.
base::Error StepError(const char* step) {
  // This takes the oldest queued error; the rest are dropped so that they cannot pass for the
  // reason of a later failure on this thread.
  unsigned long code = ERR_get_error();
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
  // The certificate is both issuer and subject here, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// The host part of "host:port", "[v6]:port" or ":port".
std::string ListenHost(std::string_view addr) {
  // Brackets are handled first, as the address has colons of its own: in "[::1]:8443" the "]" is
  // at 4, so 3 characters from position 1 give "::1".
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    return close == std::string_view::npos ? "" : std::string(addr.substr(1, close - 1));
  }
  // ":8443" gives an empty host, which RuntimeNames skips.
  const size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// Whether `host` is an IPv4 or IPv6 address; `*any` says whether it is the wildcard.
bool IsAddress(const std::string& host, bool* any) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    *any = v4.s_addr == INADDR_ANY;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *any = IN6_IS_ADDR_UNSPECIFIED(&v6);
    return true;
  }
  // `*any` is left untouched here, so the caller has to set it beforehand.
  return false;
}

// Adds the subjectAltName extension holding `names` ("DNS:..." and "IP:..."), built
// value by value so that no name is read as configuration syntax.
bool AddNames(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
  if (list == nullptr) return false;
  bool ok = true;
  for (const std::string& name : names) {
    GENERAL_NAME* general = GENERAL_NAME_new();
    if (general == nullptr) {
      ok = false;
      break;
    }
    if (name.starts_with("IP:")) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str() + 3);
      ok = ip != nullptr;
      // `general` owns the value from here on, and freeing `general` frees it too.
      if (ok) GENERAL_NAME_set0_value(general, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ok = dns != nullptr && ASN1_STRING_set(dns, name.c_str() + 4, -1) == 1;
      if (ok) {
        GENERAL_NAME_set0_value(general, GEN_DNS, dns);
      } else {
        // The string was not handed to `general`, so it needs its own release.
        ASN1_IA5STRING_free(dns);
      }
    }
    if (!ok || sk_GENERAL_NAME_push(list, general) == 0) {
      // A name that did not get into the list is not freed with the list below.
      GENERAL_NAME_free(general);
      ok = false;
      break;
    }
  }
  // The extension is encoded from the list, which stays ours to free on success and failure alike.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(list);
  return ok;
}

std::string HostName() {
  char name[256] = "";
  // Passing one byte less than the zeroed buffer holds keeps the name terminated even if it is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::vector<std::string> RuntimeNames(std::string_view listenAddr, const std::string& hostName) {
  std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  const auto add = [&](const std::string& host) {
    bool any = false;
    if (host.empty()) return;
    const bool address = IsAddress(host, &any);
    if (any) return;
    const std::string name = (address ? "IP:" : "DNS:") + host;
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return base::EqualFold(n, name); });
    if (!known) names.push_back(name);
  };
  add(hostName);
  add(ListenHost(listenAddr));
  return names;
}

base::Error GenerateRuntimeSelfSigned(Credential* out, std::string_view listenAddr) {
  *out = Credential{};
  // Errors left on this thread by earlier calls would otherwise be what StepError reports.
  ERR_clear_error();

  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return StepError("generate ECDSA P-256 key");

  // 16 random bytes are a uniform draw from 0 to 2^128-1.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return StepError("draw serial number");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), BN_free);
  if (!serial) return StepError("draw serial number");

  // Starting an hour early lets a client whose clock runs up to an hour behind accept the
  // certificate at once.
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
  // This is the certificate's own name object, so the entry is added in place; the issuer is
  // copied from it afterwards and so carries the same CN.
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
      !AddExtension(x, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddNames(x, RuntimeNames(listenAddr, HostName()))) {
    return StepError("create certificate");
  }
  // X509_sign returns the signature's size, so success is any positive value rather than 1.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return StepError("sign certificate");

  out->certificate = std::move(cert);
  out->privateKey = std::move(key);
  return {};
}

}  // namespace vexlin::cert
