// Certificate pinning for libcurl's OpenSSL back end: the agent must present the
// certificate whose SHA-256 fingerprint was pinned, checked during the handshake, so
// that not one byte of a request goes to another peer. The pin replaces the trust
// store and the host name check, which a self-signed runtime certificate cannot pass
// on every name a client may use.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexlin::client {

// A pin as a user writes it (64 hex digits, in pairs with ":" or not, any case),
// normalised to "AB:CD:..."; none when it is not one.
std::optional<std::string> ParsePin(std::string_view text);

// Makes every TLS connection of `easy` accept only the certificate of fingerprint
// `*pin` ("AB:CD:...", normalised). `pin` must outlive the handle's requests.
void SetPinnedCertificate(CURL* easy, const std::string* pin);

// The fingerprint of the certificate the calling thread's last handshake refused for
// not being the pinned one, then forgotten; empty when none was refused.
std::string TakeRefusedFingerprint();

}  // namespace vexlin::client
