// HTTPS in both modes: certificate files (TLS 1.0 to 1.3) and an in-memory credential
// (TLS 1.2 and up); ALPN; the handshake's time limit and failures; plain HTTP sent to
// the HTTPS port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <string>

#include "internal/http/tls_keypair.h"
#include "testing/bytes.h"
#include "testing/curl.h"
#include "testing/http_server.h"
#include "testing/keypair.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/raw_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexlin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The outcome of a handshake made with OpenSSL as the client.
struct ClientHandshake {
  bool ok = false;
  std::string alpn;
  int version = 0;
};

// Connects to 127.0.0.1:port and runs a TLS handshake limited to the given versions,
// offering the ALPN list (wire form) if any.
ClientHandshake Handshake(int port, int minVersion, int maxVersion, const std::string& alpn = "") {
  ClientHandshake out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  // The old versions sign with SHA-1, which a client refuses above security level 0.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  RawClient c(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    out.version = SSL_version(ssl);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    if (p) out.alpn.assign(reinterpret_cast<const char*>(p), len);
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

class TlsTest : public ::testing::Test {
 protected:
  ServerSetup FileSetup(const std::string& type = "RSA") {
    TestKeyPair kp = MakeKeyPair(type);
    ServerSetup s;
    s.mode = ServeMode::kFiles;
    s.certFile = dir_.Write(type + ".crt", kp.certPEM);
    s.keyFile = dir_.Write(type + ".key", kp.keyPEM);
    return s;
  }
  ServerSetup ConfigSetup() {
    TestKeyPair kp = MakeKeyPair("EC");
    ServerSetup s;
    s.mode = ServeMode::kConfig;
    s.config.certificate = kp.cert;
    s.config.privateKey = kp.key;
    s.config.minVersion = TLS1_2_VERSION;
    return s;
  }
  TempDir dir_;
};

TEST_F(TlsTest, ServesHTTP1OverTLSWithEveryKeyType) {
  for (const char* type : {"RSA", "EC", "ED25519"}) {
    SCOPED_TRACE(type);
    TestServer server(TestHandler, FileSetup(type));
    ASSERT_TRUE(server.Listening());
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server.Url("/info").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    CurlResult first = CurlPerform(curl);
    CurlResult second = CurlPerform(curl);
    long connects = -1;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_cleanup(curl);
    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.body.rfind("GET|/info||HTTP/1.1|", 0), 0u) << first.body;
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(connects, 0);
  }
}

TEST_F(TlsTest, LargeBodiesBothWays) {
  TestServer server(TestHandler, ConfigSetup());
  ASSERT_TRUE(server.Listening());
  const size_t n = 5 << 20;
  CURL* curl = curl_easy_init();
  PatternSource src{n};
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/echo").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, PatternSource::Read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &src);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n));
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 120000L);
  CurlResult up = CurlPerform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(up.code, CURLE_OK);
  EXPECT_EQ(up.body, "n=" + std::to_string(n) + " d=" + Hex(PatternDigest(n)));

  curl = curl_easy_init();
  std::string url = server.Url("/declared?n=" + std::to_string(8 << 20));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  CurlResult down = CurlPerform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(down.code, CURLE_OK);
  EXPECT_EQ(down.body.size(), size_t{8 << 20});
  EXPECT_EQ(Digest(down.body), PatternDigest(8 << 20));
}

// A client that resets the connection in the middle of a large answer fails the
// handler's write (records are gathered before they are sent) and nothing else.
TEST_F(TlsTest, ClientGoneDuringALargeAnswer) {
  TestServer server(TestHandler, ConfigSetup());
  ASSERT_TRUE(server.Listening());
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    TheHandlerLog().lastWriteError = "unset";
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  {
    RawClient c(server.Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.Fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string req = "GET /declared?n=67108864 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())),
              static_cast<int>(req.size()));
    char buf[65536];
    size_t got = 0;
    while (got < (1 << 20)) {
      int n = SSL_read(ssl, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    linger reset{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  EXPECT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    return TheHandlerLog().lastWriteError != "unset";
  }));
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    EXPECT_NE(TheHandlerLog().lastWriteError, "");
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/hello").c_str());
  CurlResult again = CurlPerform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(again.body, "hello");
}

TEST_F(TlsTest, WriteThatMakesNoProgressEndsTheConnection) {
  ServerSetup setup = ConfigSetup();
  setup.writeTimeout = 500ms;
  TestServer server(TestHandler, setup);
  ASSERT_TRUE(server.Listening());
  LogCapture log;
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    TheHandlerLog().lastWriteError = "unset";
  }
  // A client with a tiny receive buffer asks for 8 MiB over TLS and never reads.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  RawClient c(server.Port(), "127.0.0.1", false);
  c.SetReceiveBuffer(4096);
  ASSERT_TRUE(c.Connect());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string req = "GET /declared?n=8388608 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string client = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  EXPECT_TRUE(log.WaitFor("http: write to " + client +
                          " made no progress for 500ms; closing the connection\n"))
      << log.Text();
  EXPECT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    return TheHandlerLog().lastWriteError != "unset";
  }));
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    EXPECT_EQ(
        TheHandlerLog().lastWriteError,
        "write tcp 127.0.0.1:" + std::to_string(server.Port()) + "->" + client + ": i/o timeout");
  }
  // The server has let the connection go: reading on meets its end.
  std::string raw = c.ReadUntilClose(20s);
  EXPECT_LT(raw.size(), size_t{8388608});
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_EQ(CurlGet(server.Url("/hello")).body, "hello");
}

TEST_F(TlsTest, ProtocolVersionsAndALPNOfEachMode) {
  const std::string both("\x02h2\x08http/1.1", 12);
  const std::string http11("\x08http/1.1", 9);
  {
    TestServer server(TestHandler, FileSetup());
    ASSERT_TRUE(server.Listening());
    ClientHandshake old = Handshake(server.Port(), TLS1_1_VERSION, TLS1_1_VERSION, both);
    EXPECT_TRUE(old.ok);
    EXPECT_EQ(old.alpn, "http/1.1");  // HTTP/2 needs TLS 1.2
    EXPECT_TRUE(Handshake(server.Port(), TLS1_VERSION, TLS1_VERSION).ok);
    EXPECT_EQ(Handshake(server.Port(), TLS1_2_VERSION, TLS1_3_VERSION, both).alpn, "h2");
    EXPECT_EQ(Handshake(server.Port(), TLS1_2_VERSION, TLS1_3_VERSION, http11).alpn, "http/1.1");
    ClientHandshake none = Handshake(server.Port(), TLS1_2_VERSION, TLS1_3_VERSION);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.alpn, "");
    EXPECT_EQ(none.version, TLS1_3_VERSION);
  }
  {
    LogCapture log;
    TestServer server(TestHandler, ConfigSetup());
    ASSERT_TRUE(server.Listening());
    EXPECT_FALSE(Handshake(server.Port(), TLS1_1_VERSION, TLS1_1_VERSION, both).ok);
    EXPECT_TRUE(log.WaitFor("http: TLS handshake error from 127.0.0.1:"));
    EXPECT_NE(log.Text().find(": tls: unsupported protocol\n"), std::string::npos) << log.Text();
    ClientHandshake tls12 = Handshake(server.Port(), TLS1_2_VERSION, TLS1_2_VERSION, both);
    EXPECT_TRUE(tls12.ok);
    EXPECT_EQ(tls12.alpn, "h2");
    EXPECT_EQ(Handshake(server.Port(), TLS1_2_VERSION, TLS1_3_VERSION, http11).alpn, "http/1.1");
  }
}

TEST_F(TlsTest, PlainHTTPToTheTLSPortGetsTheRawAnswer) {
  LogCapture log;
  TestServer server(TestHandler, ConfigSetup());
  ASSERT_TRUE(server.Listening());
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadUntilClose(),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(log.WaitFor(": client sent an HTTP request to an HTTPS server\n"));
  EXPECT_NE(log.Text().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
}

TEST_F(TlsTest, HandshakeMustFinishWithinTheHeaderTimeout) {
  LogCapture log;
  ServerSetup setup = ConfigSetup();
  setup.readHeaderTimeout = 300ms;
  TestServer server(TestHandler, setup);
  ASSERT_TRUE(server.Listening());
  {
    RawClient silent(server.Port());
    EXPECT_EQ(silent.ReadUntilClose(), "");
  }
  {
    // Part of a TLS record, then nothing.
    RawClient partial(server.Port());
    partial.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    EXPECT_EQ(partial.ReadUntilClose(), "");
  }
  EXPECT_TRUE(log.WaitFor(": i/o timeout\n"));
  // A client that just goes away is logged as EOF.
  { RawClient gone(server.Port()); }
  EXPECT_TRUE(log.WaitFor(": EOF\n")) << log.Text();
  // After the handshake, requests are served as usual.
  CurlResult r = CurlGet(server.Url("/hello"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(TlsTest, FileErrorsCloseTheSocketAndReturnTheLoaderError) {
  TestKeyPair rsa = MakeKeyPair("RSA");
  TestKeyPair other = MakeKeyPair("RSA");
  TestKeyPair ec = MakeKeyPair("EC");
  std::string cert = dir_.Write("c.pem", rsa.certPEM);
  std::string key = dir_.Write("k.pem", rsa.keyPEM);
  std::string missing = dir_.Path() + "/missing.pem";
  struct Case {
    std::string certFile, keyFile, error;
  } cases[] = {
      {missing, key, "open " + missing + ": no such file or directory"},
      {cert, missing, "open " + missing + ": no such file or directory"},
      {dir_.Write("empty.pem", "no pem here\n"), key,
       "tls: failed to find any PEM data in certificate input"},
      {cert, dir_.Write("empty.key", ""), "tls: failed to find any PEM data in key input"},
      {cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"},
      {key, cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {cert, dir_.Write("other.key", other.keyPEM), "tls: private key does not match public key"},
      {cert, dir_.Write("ec.key", ec.keyPEM),
       "tls: private key type does not match public key type"},
      {cert,
       dir_.Write("broken.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "tls: failed to parse private key: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    ServerSetup s;
    s.mode = ServeMode::kFiles;
    s.certFile = tc.certFile;
    s.keyFile = tc.keyFile;
    TestServer server(TestHandler, s);
    base::Error err = server.WaitResult();
    EXPECT_EQ(err.Text().substr(0, tc.error.size()), tc.error) << err.Text();
    EXPECT_FALSE(Listening(server.Port()));
  }
}

TEST(KeyPairTest, AcceptsTheUsualKeyEncodingsAndAChain) {
  for (const char* type : {"RSA", "EC", "ED25519"}) {
    TestKeyPair kp = MakeKeyPair(type);
    TestKeyPair ca = MakeKeyPair("EC");
    KeyPair pair;
    // The leaf, then a further certificate of the chain.
    EXPECT_FALSE(X509KeyPair(kp.certPEM + ca.certPEM, kp.keyPEM, &pair)) << type;
    EXPECT_EQ(pair.chain.size(), 2u);
    if (!kp.traditionalKeyPEM.empty()) {
      base::Error err = X509KeyPair(kp.certPEM, kp.traditionalKeyPEM, &pair);
      EXPECT_FALSE(err) << type << ": " << err.Text();
    }
  }
}

}  // namespace
}  // namespace vexlin::http
