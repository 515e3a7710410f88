// The SHA-256 fingerprint of a certificate, in the form the agent logs at start and
// vexlin-transfer --pin-sha256 takes: the digest of the certificate's DER encoding as
// 32 upper-case hex pairs joined by colons ("AB:CD:...:EF").
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexlin::cert {

// The fingerprint of `certificate`; empty when it cannot be encoded.
std::string Sha256Fingerprint(X509* certificate);

// `text` as a fingerprint in the form above: 64 hex digits of either case, with or
// without a colon between every pair. Nullopt for anything else.
std::optional<std::string> NormalizeFingerprint(std::string_view text);

}  // namespace vexlin::cert
