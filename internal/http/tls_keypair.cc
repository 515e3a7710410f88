/*
 * Turns PEM text into a certificate chain and a private key and checks that the two belong
 * together. LoadX509KeyPair reads both files whole and passes their text to X509KeyPair, which
 * splits each into blocks, decodes the DER inside and compares the key with the first certificate.
 * Failures come back as error texts, and the caller's KeyPair is assigned only after every check
 * has passed.
 */
#include "internal/http/tls_keypair.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/http/conn_util.h"

namespace vexlin::http {
namespace {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;  // "Proc-Type: 4,ENCRYPTED" and the like
  std::string der;
};

// Every PEM block of `text`, in order; text between blocks is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.type = name;
    // A block without headers yields an empty string rather than null, so both are tested.
    b.hasHeaders = header && header[0] != '\0';
    b.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    blocks.push_back(std::move(b));
    // PEM_read_bio allocates these three afresh for each block and leaves them to the caller; the
    // block holds copies by now.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of input is reported as an error; it is not one here
  return blocks;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Formats the skipped types for an error text: "EC PARAMETERS" and "CERTIFICATE" give "[EC
// PARAMETERS CERTIFICATE]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += " ";
    out += types[i];
  }
  return out + "]";
}

base::Error ReadFile(const std::string& name, std::string* out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + name + ": " + ErrnoText(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Error::New("read " + name + ": " + ErrnoText(err));
  }
  ::close(fd);
  *out = std::move(data);
  return {};
}

}  // namespace

std::string OpenSSLErrorText(std::string_view fallback) {
  // Takes the oldest entry, which is nearest to the root cause; the rest are dropped so that they
  // cannot colour a later error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  // Codes without a reason text are given in OpenSSL's generic form, cut to fit the buffer.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Error X509KeyPair(std::string_view certPEM, std::string_view keyPEM, KeyPair* out) {
  // Old entries in the thread's queue would otherwise supply the reason for a failure below.
  ERR_clear_error();
  KeyPair pair;
  std::vector<std::string> skipped;
  for (const PemBlock& b : PemBlocks(certPEM)) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!cert) {
      return base::Error::New("tls: failed to parse certificate: " +
                              OpenSSLErrorText("malformed certificate"));
    }
    // The chain owns the certificate from here on, so the early returns below free it. Input order
    // is kept, and the first certificate is the one the key must match.
    pair.chain.emplace_back(cert, X509_free);
  }
  if (pair.chain.empty()) {
    if (skipped.empty())
      return base::Error::New("tls: failed to find any PEM data in certificate input");
    // A lone key block suggests swapped inputs, so it gets its own message. The suffix also covers
    // forms such as "RSA PRIVATE KEY".
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return base::Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return base::Error::New(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        TypeList(skipped));
  }

  skipped.clear();
  const PemBlock* keyBlock = nullptr;
  // keyBlock points into this vector, which must therefore stay alive and unchanged until the key
  // is decoded.
  std::vector<PemBlock> keyBlocks = PemBlocks(keyPEM);
  for (const PemBlock& b : keyBlocks) {
    // The first match wins, so an "EC PARAMETERS" block ahead of the key is passed over.
    // "ENCRYPTED PRIVATE KEY" matches as well and is refused below.
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (!keyBlock) {
    if (skipped.empty()) return base::Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return base::Error::New(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Error::New(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        TypeList(skipped));
  }
  // Encryption shows in two ways: as headers on the older formats, or as the block type in PKCS#8.
  // No password is available here, so both are refused before decoding.
  if (keyBlock->hasHeaders || keyBlock->type == "ENCRYPTED PRIVATE KEY") {
    return base::Error::New("tls: failed to parse private key: the key is encrypted");
  }
  // PKCS#8, PKCS#1 (RSA) or SEC 1 (EC): the decoder tells them apart by their structure.
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()));
  if (!key) {
    return base::Error::New("tls: failed to parse private key: " +
                            OpenSSLErrorText("malformed key"));
  }
  // Ownership moves before the checks, so a refused key is freed on return.
  pair.privateKey.reset(key, EVP_PKEY_free);
  int type = EVP_PKEY_get_base_id(key);
  // RSA-PSS keys have a type id of their own and are refused here too.
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
    const char* name = OBJ_nid2sn(type);
    return base::Error::New(std::string("tls: unsupported private key type ") +
                            (name ? name : "unknown"));
  }

  // The public key is borrowed from the certificate and must not be freed.
  EVP_PKEY* certKey = X509_get0_pubkey(pair.chain.front().get());
  if (!certKey) {
    return base::Error::New("tls: failed to read the certificate's public key: " +
                            OpenSSLErrorText("unknown key type"));
  }
  // Compared first so that, say, an EC key beside an RSA certificate gets a more exact message
  // than a plain mismatch.
  if (EVP_PKEY_get_base_id(certKey) != type) {
    ERR_clear_error();
    return base::Error::New("tls: private key type does not match public key type");
  }
  // Besides 0 for different keys, the result can be negative when they cannot be compared; both
  // count as a mismatch.
  if (EVP_PKEY_eq(certKey, key) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  *out = std::move(pair);
  return {};
}

base::Error LoadX509KeyPair(const std::string& certFile, const std::string& keyFile, KeyPair* out) {
  std::string certPEM, keyPEM;
  // If neither file can be read, the error names the certificate file.
  if (base::Error err = ReadFile(certFile, &certPEM)) return err;
  if (base::Error err = ReadFile(keyFile, &keyPEM)) return err;
  return X509KeyPair(certPEM, keyPEM, out);
}

}  // namespace vexlin::http
