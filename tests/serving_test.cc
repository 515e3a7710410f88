// The agent as operators and the management plane meet it: settings on the command
// line, the serving modes, the router's answers, the admin check and health.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/harness.h"

namespace vexlin::testing {
namespace {

// The pattern has no anchors and includes the space after the time, so callers join it directly to
// the text that follows and can repeat it for each log line.
const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each call builds a fresh value, so a test can change its copy, such as setting http2, without
// affecting other requests.
RequestOptions Admin() {
  RequestOptions o;
  o.headers = {AdminHeader()};
  return o;
}

// The last constructor argument, false, turns off waiting for the listener, since both processes
// exit without ever serving. The listen address from the environment has to show up as the flag's
// default, while the token from the environment must not be printed, neither in the help nor after
// a flag error.
TEST(Settings, HelpAndFlagErrorsFromTheBinary) {
  Agent help({"-help"}, {{"VEXLIN_LISTEN", "127.0.0.1:16445"}, {"VEXLIN_ADMIN_TOKEN", "hush-123"}},
             false);
  EXPECT_EQ(help.Wait(), 0);
  std::string out = help.Log();
  // rfind with position 0 can match only at the very start, so this is a prefix test; the flag
  // list after it is free to grow.
  EXPECT_EQ(out.rfind("Usage of " + AgentBinary() + ":\n", 0), 0u) << out;
  EXPECT_NE(out.find("  -listen string\n    \tlisten address (default \"127.0.0.1:16445\")\n"),
            std::string::npos);
  EXPECT_EQ(out.find("hush-123"), std::string::npos);

  Agent bad({"-max-read-bytes=abc"}, {{"VEXLIN_ADMIN_TOKEN", "hush-123"}}, false);
  // Exit status 2 marks a command line that cannot be parsed, as opposed to 0 for help and 1 for
  // an address that cannot be opened.
  EXPECT_EQ(bad.Wait(), 2);
  out = bad.Log();
  EXPECT_EQ(out.rfind("invalid value \"abc\" for flag -max-read-bytes: parse error\nUsage of ", 0),
            0u)
      << out;
  EXPECT_EQ(out.find("hush-123"), std::string::npos);
}

TEST(Serving, BannerThenFatalWhenTheAddressCannotBeOpened) {
  // 99999 is above 65535, the highest port, so opening the address fails on any machine without
  // having to occupy a port first.
  Agent agent({"-listen=127.0.0.1:99999"}, {}, false);
  EXPECT_EQ(agent.Wait(), 1);
  std::string log = agent.Log();
  // The banner comes before the attempt to listen, so it appears even though nothing listens. The
  // second line needs only a stamp and some text, because the wording of the error is not fixed
  // here.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(std::string("^") + kStamp +
                      "vexlin 1\\.0\\.4 listening on 127\\.0\\.0\\.1:99999\n" + kStamp + ".+\n$")))
      << log;
}

TEST(Serving, HealthAndTheAdminCheck) {
  Agent agent({"-host-uuid=host-7"});
  const std::string health = agent.Base() + "/internal/agent/health";
  Response r = Request("GET", health, "", Admin());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // regex_match has to cover the whole body, so the order of the keys, the lack of spaces and the
  // absence of further fields are all checked; only the start time may vary, as digits.
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex("\\{\"active_transfers\":0,\"host_uuid\":\"host-7\",\"started_at\":[0-9]+,"
                         "\"status\":\"ok\",\"version\":\"1\\.0\\.4\"\\}")))
      << r.body;

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string query;
    long status;
  };
  // The near misses differ from the right token in one way each: one byte too many, the same
  // length with another last byte, one byte too few. In the last row %61 is the letter a, so the
  // key must be percent-decoded before it is looked up.
  const Case cases[] = {
      {"header", {AdminHeader()}, "", 200},
      {"query when the header is empty",
       {"X-Vexlin-Admin-Token:"},
       "?admin_token=test-admin-token",
       200},
      {"query alone", {}, "?admin_token=test-admin-token", 200},
      {"wrong header wins over a right query",
       {"X-Vexlin-Admin-Token: nope"},
       "?admin_token=test-admin-token",
       401},
      {"nothing", {}, "", 401},
      {"longer", {"X-Vexlin-Admin-Token: test-admin-token1"}, "", 401},
      {"last byte", {"X-Vexlin-Admin-Token: test-admin-tokeN"}, "", 401},
      {"prefix", {"X-Vexlin-Admin-Token: test-admin-toke"}, "", 401},
      {"query key percent-encoded", {}, "?%61dmin_token=test-admin-token", 200},
  };
  for (const auto& c : cases) {
    RequestOptions o;
    o.headers = c.headers;
    Response a = Request("POST", health + c.query, "", o);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "unauthorized") << c.name;
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Health is not tied to GET: with a valid token each of these methods gets the same 200.
  for (const char* m : {"PUT", "PATCH", "OPTIONS", "DELETE", "TRACE"}) {
    EXPECT_EQ(Request(m, health, "", Admin()).status, 200) << m;
  }
  Response head = Request("HEAD", health, "", Admin());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // The token is valid here, so the 405 comes from the method alone.
  EXPECT_EQ(Request("PROPFIND", health, "", Admin()).status, 405);

  // Without a configured token nothing administrative is accepted.
  Agent locked({"-admin-token="});
  // The header carries the token that other agents in this test accept, so the refusal comes from
  // this agent's own setting.
  EXPECT_EQ(Request("GET", locked.Base() + "/internal/agent/health", "", Admin()).status, 401);
  EXPECT_EQ(Request("POST", locked.Base() + "/internal/agent/lease", "",
                    RequestOptions{{"X-Vexlin-Admin-Token:"}})
                .status,
            401);
}

// The requests carry no admin token, yet those under /internal/agent get 405 or a redirect instead
// of 401: path and method are settled before the token is asked for.
TEST(Serving, RouterAnswers) {
  Agent agent({});
  struct Case {
    std::string method, path;
    long status;
    std::string body, location;
  };
  // An encoded slash does not pass as part of an image id, but an empty id before /extents does
  // reach the handler, which answers with its own 404 text. A trailing slash redirects with the
  // query kept; GET gets 301, while POST gets 307, which obliges the client to repeat the same
  // method.
  const Case cases[] = {
      {"GET", "/internal/agent/stop", 405, "405 method not allowed", ""},
      {"HEAD", "/ovirt-engine/api/images/x", 405, "", ""},
      {"POST", "/ovirt-engine/api/images/x", 405, "405 method not allowed", ""},
      {"GET", "/ovirt-engine/api/images/", 404, "404 page not found", ""},
      {"GET", "/Internal/Agent/Health", 404, "404 page not found", ""},
      {"GET", "/ovirt-engine/api/images/a%2Fb", 404, "404 page not found", ""},
      {"GET", "/ovirt-engine/api/images//extents", 404, "transfer descriptor not found", ""},
      {"GET", "/internal/agent/health/?a=1", 301, "", "/internal/agent/health?a=1"},
      {"POST", "/internal/agent/stop/", 307, "", "/internal/agent/stop"},
  };
  for (const auto& c : cases) {
    Response r = Request(c.method, agent.Base() + c.path);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.Header("Allow"), "");
    // Only the router's own 404 is held to this type; the handler's "transfer descriptor not
    // found" has the same status but is left out.
    if (c.status == 404 && c.body == "404 page not found") {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    }
  }
}

// The certificate the agent presents, and the negotiated protocol version.
struct Peer {
  // The caller owns this reference and must release it with X509_free. It stays null when the
  // handshake fails.
  X509* cert = nullptr;
  int version = 0;
  bool handshake = false;
};

// A maxVersion of 0 sets no upper limit. The context keeps OpenSSL's client default of not
// verifying the peer, so a self-signed certificate does not fail the handshake.
Peer Connect(int port, int maxVersion) {
  Peer p;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // At higher security levels OpenSSL 3 itself declines TLS 1.1. Without level 0 the client could
  // fail on its own, and a failed handshake would say nothing about the agent.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
  int fd = ConnectLoopback(port);
  if (fd >= 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      p.handshake = true;
      // The get1 form takes its own reference, so the certificate outlives the SSL_free below.
      p.cert = SSL_get1_peer_certificate(ssl);
      p.version = SSL_version(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed here.
  close(fd);
  SSL_CTX_free(ctx);
  return p;
}

TEST(Serving, RuntimeCertificate) {
  Agent agent({"-plain-http=false"});
  Peer a = Connect(agent.Port(), 0);
  ASSERT_TRUE(a.handshake) << agent.Log();
  ASSERT_NE(a.cert, nullptr);
  X509* c = a.cert;
  EXPECT_EQ(X509_get_version(c), 2);  // v3
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(c), name, sizeof name);
  EXPECT_STREQ(name, "/CN=vexlin");
  X509_NAME_oneline(X509_get_issuer_name(c), name, sizeof name);
  EXPECT_STREQ(name, "/CN=vexlin");
  EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(c);
  char group[64] = "";
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  int critical = -1;
  // X509_get_ext_d2i stores 1 or 0 for the critical flag, or a negative value if the extension is
  // absent or repeated, so comparing with 1 also rules those cases out. The decoded object belongs
  // to the caller.
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(c, NID_key_usage, &critical, nullptr));
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(critical, 1);
  // The whole bit set is compared, so any additional usage would fail as well.
  EXPECT_EQ(X509_get_key_usage(c),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  ASN1_BIT_STRING_free(usage);
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(
      X509_EXTENSION_get_critical(X509_get_ext(c, X509_get_ext_by_NID(c, NID_ext_key_usage, -1))),
      0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(c, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  // The names a client checks, in a non-critical subjectAltName; no key identifiers,
  // nothing else.
  const int san = X509_get_ext_by_NID(c, NID_subject_alt_name, -1);
  ASSERT_GE(san, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(c, san)), 0);
  // Key usage, extended key usage, basic constraints and subjectAltName make four; a fifth
  // extension of any kind fails here.
  EXPECT_EQ(X509_get_ext_count(c), 4);
  // Valid from an hour before start until 365 days after.
  int days = 0, seconds = 0;
  // The difference comes back split into days and seconds that must be added: 365 days and 3600
  // seconds give 31539600 seconds.
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(c), X509_get0_notAfter(c));
  EXPECT_EQ(days * 86400 + seconds, 365 * 86400 + 3600);
  time_t now = time(nullptr);
  // A null end time stands for the current time, so this measures how long ago the validity began.
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(c), nullptr);
  int sinceStart = days * 86400 + seconds;
  // The hour of backdating gives 3600 seconds plus the agent's age. Five seconds of slack below
  // and sixty above allow for clock rounding and a slow start.
  EXPECT_GE(sinceStart, 3600 - 5);
  EXPECT_LE(sinceStart, 3600 + 60);
  (void)now;

  // A new start makes a new certificate; TLS 1.1 is refused and the refusal logged.
  Agent second({"-plain-http=false"});
  Peer b = Connect(second.Port(), 0);
  ASSERT_NE(b.cert, nullptr);
  // Both certificates must still be held for these comparisons, which is why the first is not
  // freed earlier.
  EXPECT_NE(X509_cmp(a.cert, b.cert), 0);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert), X509_get0_serialNumber(b.cert)), 0);
  X509_free(a.cert);
  X509_free(b.cert);
  // A failed handshake leaves no certificate in the result, so there is nothing to free.
  EXPECT_FALSE(Connect(second.Port(), TLS1_1_VERSION).handshake);
  EXPECT_TRUE(second.WaitForLog("http: TLS handshake error from 127.0.0.1:"));
}

TEST(Serving, CertificateFilesAndProtocols) {
  TempDir dir;
  const std::string cert = dir.Path() + "/c.pem", key = dir.Path() + "/k.pem";
  // The key is written unencrypted, because the agent is given no passphrase to open it with.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
      " -out " + cert + " -subj /CN=files -days 2 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  Agent agent({"-plain-http=false", "-tls-cert=" + cert, "-tls-key=" + key});
  // With certificate files TLS 1.1 is accepted, unlike with the certificate made at start; the
  // same Connect call is refused in RuntimeCertificate.
  Peer old = Connect(agent.Port(), TLS1_1_VERSION);
  EXPECT_TRUE(old.handshake);
  EXPECT_EQ(old.version, TLS1_1_VERSION);
  X509_free(old.cert);
  for (bool h2 : {false, true}) {
    RequestOptions o = Admin();
    o.http2 = h2;
    Response r = Request("GET", agent.Base() + "/internal/agent/health", "", o);
    EXPECT_EQ(r.status, 200);
    // HTTP/1.1 is reported as 11 and HTTP/2 as 2.
    EXPECT_EQ(r.httpVersion, h2 ? 2 : 11);
  }
  // Plain HTTP to the HTTPS port: the raw 400, logged.
  Response plain = Request("GET", "http://127.0.0.1:" + std::to_string(agent.Port()) + "/");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(agent.WaitForLog("client sent an HTTP request to an HTTPS server"));

  // A missing key file: banner, then the loader's error as the fatal line.
  Agent broken({"-plain-http=false", "-tls-cert=" + cert, "-tls-key=" + dir.Path() + "/none"}, {},
               false);
  EXPECT_EQ(broken.Wait(), 1);
  std::string log = broken.Log();
  EXPECT_NE(log.find(" vexlin 1.0.4 listening on 127.0.0.1:"), std::string::npos) << log;
  // The path of the missing file has to appear in the log, so that an operator can tell which
  // setting is wrong.
  EXPECT_NE(log.find(dir.Path() + "/none"), std::string::npos) << log;
}

TEST(Serving, Http2InRuntimeModeAndNotInPlainMode) {
  Agent tls({"-plain-http=false"});
  RequestOptions o = Admin();
  o.http2 = true;
  Response r = Request("GET", tls.Base() + "/internal/agent/health", "", o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.httpVersion, 2);

  Agent plain({});
  CURL* curl = curl_easy_init();
  std::string url = plain.Base() + "/internal/agent/health";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Prior knowledge makes curl speak HTTP/2 from the first byte, with no upgrade or negotiation to
  // fall back on, so the transfer can succeed only if the plain listener understands HTTP/2.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning fewer bytes than were given would abort the transfer and
  // make the failure expected below meaningless.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  EXPECT_NE(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
}

TEST(Serving, OptionsAsteriskIsAnsweredByTheServer) {
  Agent agent({"-plain-http=false"});
  for (bool h2 : {false, true}) {
    CURL* curl = curl_easy_init();
    std::string url = agent.Base() + "/";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    // The asterisk replaces the path in the request, while the URL still supplies the host and
    // port. No admin token is sent, and 200 is expected all the same.
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200) << (h2 ? "h2" : "http/1.1");
    EXPECT_EQ(body, "");
    curl_easy_cleanup(curl);
  }
}

TEST(Serving, ManyConcurrentRequestsLeaveNoThreadOrDescriptorBehind) {
  Agent agent({"-plain-http=false"});
  // One request is served before the baseline is taken, so that whatever the agent sets up on
  // first use is counted as idle; the pause gives that connection time to wind down.
  ASSERT_EQ(Request("GET", agent.Base() + "/internal/agent/health", "", Admin()).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int idleThreads = CountThreads(agent.Pid());
  const int idleFds = CountFds(agent.Pid());

  // 64 HTTP/2 streams on one connection, and 64 HTTP/1.1 connections.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<CURL*> easies;
  // All 128 handles point to this one list, so it may be freed only after they are cleaned up.
  curl_slist* headers = curl_slist_append(nullptr, AdminHeader().c_str());
  const std::string url = agent.Base() + "/internal/agent/health";
  for (int i = 0; i < 128; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // This makes a transfer wait to learn whether a pending connection can be shared. Without it
    // the HTTP/2 handles, all added at once, could each open a connection of their own.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     i < 64 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  // Starting at 1 lets the loop run its first pass, which starts the transfers. The poll sleeps
  // until there is activity, at most 100 ms, so the loop does not spin.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int ok = 0;
  for (CURL* e : easies) {
    long status = 0;
    // The status has to be read before the handle is cleaned up, and the handle leaves the multi
    // before that too. A transfer that got no response reports 0 and is not counted.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    ok += status == 200;
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  EXPECT_EQ(ok, 128);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The agent releases threads and descriptors some time after the clients leave, so the counts
  // get up to ten seconds to return to exactly the idle figures. They are then measured again, so
  // that a failure shows the numbers.
  while ((CountThreads(agent.Pid()) != idleThreads || CountFds(agent.Pid()) != idleFds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(CountThreads(agent.Pid()), idleThreads);
  EXPECT_EQ(CountFds(agent.Pid()), idleFds);
}

TEST(Serving, GarbageDoesNotHurt) {
  Agent agent({"-plain-http=false"});
  const char* inputs[] = {"\x16\x03\x01\x00\x05garbage", "GET / HTTP/1.1\r\n", "\xff\xff\xff\xff",
                          "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
  // Each input gets its own connection to the TLS port, and none of them completes a handshake;
  // the socket is closed without waiting for an answer.
  for (const char* in : inputs) {
    int fd = ConnectLoopback(agent.Port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(write(fd, in, strlen(in)), 0);
    close(fd);  // abrupt
  }
  // A normal request on a new connection shows that the process survived and still serves.
  EXPECT_EQ(Request("GET", agent.Base() + "/internal/agent/health", "", Admin()).status, 200);
}

}  // namespace
}  // namespace vexlin::testing
