/*
 * Holds the computed fingerprint of a freshly generated certificate against what the openssl
 * command line tool prints, and the normalizer against a table of accepted and refused spellings.
 * The first test needs an openssl program it can run, and hands it the certificate as a PEM file
 * in a temporary directory.
 */
#include "internal/cert/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "internal/cert/selfsigned.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vexlin::cert {
namespace {

std::string Pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The BIO only lends a pointer to its buffer, so the text is copied into `pem` before BIO_free
  // releases it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TEST(Sha256Fingerprint, IsWhatTheOpensslToolShows) {
  Credential cred;
  ASSERT_FALSE(GenerateRuntimeSelfSigned(&cred));
  testing::TempDir dir;
  const std::string path = dir.Write("cert.pem", Pem(cred.certificate.get()));
  std::string output;
  ASSERT_EQ(
      testing::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path}, &output),
      0)
      << output;
  // "sha256 Fingerprint=AB:CD:...", as OpenSSL 3 words it.
  const size_t eq = output.find('=');
  ASSERT_NE(eq, std::string::npos) << output;
  const std::string fp = Sha256Fingerprint(cred.certificate.get());
  // Counting from eq to the last character that is not a newline gives the fingerprint's length
  // without the tool's line ending.
  EXPECT_EQ(fp, output.substr(eq + 1, output.find_last_not_of("\n") - eq));
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(Sha256Fingerprint(nullptr), "");
}

TEST(NormalizeFingerprint, TakesHexPairsWithOrWithoutColons) {
  const std::string upper =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF";
  std::string bare;
  for (char c : upper) {
    if (c != ':') bare += static_cast<char>(std::tolower(c));
  }
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  // The rows with a wrong character keep a valid length, 95 or 64, so the checks inside the loop
  // have to refuse them, not the length test.
  const Case cases[] = {
      {upper, upper},
      {bare, upper},
      {"aa" + upper.substr(2), "AA" + upper.substr(2)},
      {"", std::nullopt},
      {upper.substr(3), std::nullopt},            // 31 bytes
      {upper + ":00", std::nullopt},              // 33 bytes
      {"0g" + upper.substr(2), std::nullopt},     // not hex
      {"00-11" + upper.substr(5), std::nullopt},  // another separator
      {"0:011" + upper.substr(5), std::nullopt},  // a colon out of place
      {bare.substr(0, 62) + "x0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFingerprint(c.text), c.normal) << c.text;
}

}  // namespace
}  // namespace vexlin::cert
