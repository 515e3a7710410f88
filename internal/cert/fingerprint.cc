/*
 * Writes a certificate's digest as colon-joined upper-case hex, and brings fingerprint text from
 * elsewhere into that same spelling, so that the two can be compared as plain strings.
 */
#include "internal/cert/fingerprint.h"

#include <openssl/evp.h>

namespace vexlin::cert {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kDigestBytes = 32;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    return "";
  }
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0xf];
  }
  return text;
}

std::optional<std::string> NormalizeFingerprint(std::string_view text) {
  // 32 pairs and 31 colons make 95 characters, 32 bare pairs 64. Settling the length first keeps
  // text[i + 1] below in bounds: pairs start at multiples of 3 (the last at 93) or of 2 (the last
  // at 62).
  const bool colons = text.size() == kDigestBytes * 3 - 1;
  if (!colons && text.size() != kDigestBytes * 2) return std::nullopt;
  std::string normal;
  for (size_t i = 0; i < text.size();) {
    if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) return std::nullopt;
    if (!normal.empty()) normal += ':';
    normal += Upper(text[i]);
    normal += Upper(text[i + 1]);
    i += 2;
    if (colons && i < text.size()) {
      if (text[i] != ':') return std::nullopt;
      ++i;
    }
  }
  return normal;
}

}  // namespace vexlin::cert
