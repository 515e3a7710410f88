#include "internal/http/tls.h"

#include <openssl/err.h>

#include "internal/http/tls_keypair.h"

namespace vexlin::http {
namespace {

// ALPN protocols in the server's order of preference, in wire form.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned kAlpnH2Len = 3;

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned inLen, void*) {
  // HTTP/2 needs TLS 1.2 at least; an older client gets HTTP/1.1 even if it asks for h2.
  const unsigned char* server = kAlpnProtocols;
  unsigned serverLen = sizeof kAlpnProtocols;
  if (SSL_version(ssl) < TLS1_2_VERSION) {
    server += kAlpnH2Len;
    serverLen -= kAlpnH2Len;
  }
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  if (SSL_select_next_proto(&selected, &selectedLen, server, serverLen, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  *outLen = selectedLen;
  return SSL_TLSEXT_ERR_OK;
}

base::Error ContextError(const std::string& step) {
  return base::Error::New("tls: " + step + ": " + OpenSSLErrorText("unknown error"));
}

// The settings both modes share.
base::Error NewBaseContext(std::shared_ptr<SSL_CTX>* out) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return ContextError("create context");
  out->reset(ctx, SSL_CTX_free);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  // A client that closes without close_notify has simply ended the stream; renegotiation
  // is a client's lever on server CPU with no use for HTTP.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Read whole records (and what follows them) per system call.
  SSL_CTX_set_read_ahead(ctx, 1);
  return {};
}

}  // namespace

base::Error NewFileTLSContext(const std::string& certFile, const std::string& keyFile,
                              std::shared_ptr<SSL_CTX>* out) {
  KeyPair pair;
  if (base::Error err = LoadX509KeyPair(certFile, keyFile, &pair)) return err;
  std::shared_ptr<SSL_CTX> ctx;
  if (base::Error err = NewBaseContext(&ctx)) return err;
  // TLS 1.0 and 1.1 sign handshakes with SHA-1 (or MD5+SHA-1), which OpenSSL allows
  // only at security level 0; the weak cipher families stay excluded by name.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1) {
    return ContextError("set minimum version");
  }
  if (SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:!aNULL:!eNULL:!EXPORT:!RC4:!3DES:!DES:!MD5") !=
      1) {
    return ContextError("set cipher list");
  }
  SSL_CTX_set_security_level(ctx.get(), 0);
  if (SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) != 1) {
    return ContextError("use certificate");
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) != 1) {
      return ContextError("add chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pair.privateKey.get()) != 1) {
    return ContextError("use private key");
  }
  *out = std::move(ctx);
  return {};
}

base::Error NewConfigTLSContext(const TLSConfig& config, std::shared_ptr<SSL_CTX>* out) {
  if (!config.certificate || !config.privateKey) {
    return base::Error::New("tls: the configuration holds no certificate");
  }
  std::shared_ptr<SSL_CTX> ctx;
  if (base::Error err = NewBaseContext(&ctx)) return err;
  if (config.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx.get(), config.minVersion) != 1) {
    return ContextError("set minimum version");
  }
  if (SSL_CTX_use_certificate(ctx.get(), config.certificate.get()) != 1) {
    return ContextError("use certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), config.privateKey.get()) != 1) {
    return ContextError("use private key");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return ContextError("check private key");
  }
  *out = std::move(ctx);
  return {};
}

}  // namespace vexlin::http
