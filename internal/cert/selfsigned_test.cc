/*
 * Tests the runtime certificate from both ends. One test makes a real certificate and reads it
 * back through OpenSSL, another compares the name list for chosen listen addresses and host names
 * with an expected list, and the last requires two credentials to differ. The certificate test
 * depends on the machine's clock and host name, while the name-list test passes its host name in.
 */
#include "internal/cert/selfsigned.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

namespace vexlin::cert {
namespace {

// Seconds from `t` to the time the ASN.1 value holds.
long SecondsFrom(time_t t, const ASN1_TIME* at) {
  // A null start time makes ASN1_TIME_diff count from now, so the last term moves the origin back
  // to `t`. A value one hour in the past gives 0 days and -3600 s; if `t` was 2 s ago, the result
  // is -3600 + 2 = -3598.
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, at), 1);
  return static_cast<long>(days) * 86400 + secs + static_cast<long>(::time(nullptr) - t);
}

std::string SerialHex(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  // The text is copied before it is freed, since OpenSSL allocated both it and the BIGNUM for this
  // function to release.
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

TEST(GenerateRuntimeSelfSigned, CertificateHasExactlyTheRuntimeFields) {
  time_t before = ::time(nullptr);
  Credential cred;
  ASSERT_FALSE(GenerateRuntimeSelfSigned(&cred, "agent.example:16445"));
  time_t after = ::time(nullptr);
  ASSERT_TRUE(cred.certificate);
  ASSERT_TRUE(cred.privateKey);
  X509* x = cred.certificate.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  // Subject and issuer: one attribute, CN=vexlin.
  for (X509_NAME* name : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // ASN.1 strings carry their own length and need not end in a zero byte, so the text is built
    // from pointer and length.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)),
        "vexlin");
  }

  // ECDSA P-256 key, ECDSA-SHA256 signature made by that key.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = "";
  size_t groupLen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // X509_verify shows that the private key made the signature, and EVP_PKEY_eq that the
  // certificate carries the same key's public half.
  EXPECT_EQ(X509_verify(x, cred.privateKey.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, cred.privateKey.get()), 1);

  // Valid from an hour before the call until 365 days after it.
  long fromStart = SecondsFrom(before, X509_get0_notBefore(x));
  // The clock was read on both sides of the call to allow for a tick in between: if they differ by
  // 1 s, -3601 to -3599 is accepted, and if they are equal, only -3600.
  EXPECT_GE(fromStart, -3600 - (after - before));
  EXPECT_LE(fromStart, -3600 + (after - before));
  long toEnd = SecondsFrom(before, X509_get0_notAfter(x));
  EXPECT_GE(toEnd, 365L * 86400);
  EXPECT_LE(toEnd, 365L * 86400 + (after - before));
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x)), V_ASN1_UTCTIME);

  // Extensions: exactly key usage, extended key usage, basic constraints and the names.
  ASSERT_EQ(X509_get_ext_count(x), 4);
  // X509_get_ext_d2i sets this to 1 for a critical extension, 0 for a plain one, and a negative
  // value when the extension is missing or repeated. The decoded object is the caller's to free.
  int crit = -1;
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
  ASSERT_TRUE(usage);
  EXPECT_EQ(crit, 1);
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 0));  // digitalSignature
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 2));  // keyEncipherment
  for (int bit : {1, 3, 4, 5, 6, 7, 8}) EXPECT_FALSE(ASN1_BIT_STRING_get_bit(usage, bit)) << bit;
  ASN1_BIT_STRING_free(usage);

  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  ASSERT_TRUE(eku);
  EXPECT_EQ(crit, 0);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_EQ(crit, 1);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  for (int nid : {NID_subject_key_identifier, NID_authority_key_identifier}) {
    EXPECT_LT(X509_get_ext_by_NID(x, nid, -1), 0) << OBJ_nid2sn(nid);
  }

  // The serial fits in 128 bits and is not negative.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // BN_num_bits measures the magnitude alone, so the sign is checked separately through the ASN.1
  // type.
  EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_LE(BN_num_bits(bn), 128);
  BN_free(bn);

  // The names a client checks: the loopback ones, the machine's and the listen host;
  // not the common name, nor any other.
  const int san = X509_get_ext_by_NID(x, NID_subject_alt_name, -1);
  ASSERT_GE(san, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, san)), 0);
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name is cut.
  char host[256] = "";
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (const char* name : {"localhost", "agent.example", static_cast<const char*>(host)}) {
    // The flag forbids falling back on the common name, so a match can come only from the subject
    // alternative names.
    EXPECT_EQ(X509_check_host(x, name, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1) << name;
  }
  for (const char* name : {"vexlin", "example", "other.example"}) {
    EXPECT_EQ(X509_check_host(x, name, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 0) << name;
  }
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "10.0.0.1", 0), 0);
}

TEST(RuntimeNames, AreTheLoopbackNamesTheHostAndTheListenHost) {
  const std::vector<std::string> loopback = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  struct Case {
    std::string listen, hostName;
    std::vector<std::string> extra;  // after the loopback names
  };
  const Case cases[] = {
      {":16445", "node1", {"DNS:node1"}},
      {"", "node1", {"DNS:node1"}},
      {"0.0.0.0:16445", "node1", {"DNS:node1"}},  // a wildcard is no name
      {"[::]:16445", "node1", {"DNS:node1"}},
      {"192.0.2.7:16445", "node1", {"DNS:node1", "IP:192.0.2.7"}},
      {"[2001:db8::5]:16445", "node1", {"DNS:node1", "IP:2001:db8::5"}},
      {"agent.example:https", "node1", {"DNS:node1", "DNS:agent.example"}},
      {"127.0.0.1:16445", "node1", {"DNS:node1"}},  // named already
      {"NODE1:16445", "node1", {"DNS:node1"}},
      {"localhost:1", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = loopback;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(RuntimeNames(c.listen, c.hostName), want) << c.listen;
  }
}

TEST(GenerateRuntimeSelfSigned, EachCallMakesANewKeyAndSerial) {
  Credential a, b;
  ASSERT_FALSE(GenerateRuntimeSelfSigned(&a));
  ASSERT_FALSE(GenerateRuntimeSelfSigned(&b));
  EXPECT_NE(SerialHex(a.certificate.get()), SerialHex(b.certificate.get()));
  // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative value otherwise, so the result is
  // compared with 1.
  EXPECT_NE(EVP_PKEY_eq(a.privateKey.get(), b.privateKey.get()), 1);
  EXPECT_NE(X509_cmp(a.certificate.get(), b.certificate.get()), 0);
}

}  // namespace
}  // namespace vexlin::cert
