#include "internal/tlsutils/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_certs.h"

namespace ids::tlsutils {
namespace {

using testsupport::GeneratedCerts;
using testsupport::LogCapture;
using testsupport::LogEntry;
using testsupport::ReadFile;
using testsupport::TempDir;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The certificates of a PEM text, re-encoded as DER, for comparison with the files.
std::vector<std::string> CertificatesDer(const std::string& pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

bool KeyMatchesCertificate(const std::string& key_pem, const std::string& cert_pem) {
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  bool match = key != nullptr && cert != nullptr && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(kb);
  BIO_free(cb);
  return match;
}

// The same key in the traditional "EC PRIVATE KEY" form, behind an "EC PARAMETERS" block as
// `openssl ecparam -genkey` writes it.
std::string TraditionalKey(const std::string& pkcs8_path) {
  std::string pem = ReadFile(pkcs8_path);
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string text =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
      std::string(data, static_cast<size_t>(len));
  EVP_PKEY_free(key);
  BIO_free(in);
  BIO_free(out);
  return text;
}

TEST(NewTlsConfigTest, TrustsOnlyTheCertificateBlocksOfTheCaFile) {
  const auto& certs = GeneratedCerts();
  TempDir dir;
  // Two CAs with a key block and loose text around them: only the two certificates count.
  std::string ca =
      dir.Write("bundle.pem", "comment line\n" + ReadFile(certs.ca) + ReadFile(certs.client_key) +
                                  "more text\n" + ReadFile(certs.other_ca));
  LogCapture log;
  auto config = NewTlsConfig("", "", ca);
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(CertificatesDer(config->ca_pem),
            (std::vector<std::string>{CertificatesDer(ReadFile(certs.ca))[0],
                                      CertificatesDer(ReadFile(certs.other_ca))[0]}));
  EXPECT_EQ(Count(config->ca_pem, "-----BEGIN"), 2u);
  EXPECT_FALSE(config->HasClientCertificate());
  EXPECT_TRUE(config->key_pem.empty());
  EXPECT_TRUE(log.Entries().empty());
}

TEST(NewTlsConfigTest, LoadsCertificateChainAndAnyPemKeyForm) {
  const auto& certs = GeneratedCerts();
  TempDir dir;
  std::string chain = dir.Write("chain.pem", ReadFile(certs.client_cert) + ReadFile(certs.ca));
  struct Case {
    std::string name;
    std::string key_path;
  };
  const std::vector<Case> cases = {
      {"pkcs8", certs.client_key},
      {"traditional after parameters", dir.Write("ec.key", TraditionalKey(certs.client_key))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = NewTlsConfig(c.key_path, chain, certs.ca);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_TRUE(config->HasClientCertificate());
    EXPECT_EQ(CertificatesDer(config->cert_chain_pem), CertificatesDer(ReadFile(chain)));
    EXPECT_EQ(config->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(KeyMatchesCertificate(config->key_pem, ReadFile(certs.client_cert)));
    EXPECT_EQ(CertificatesDer(config->ca_pem), CertificatesDer(ReadFile(certs.ca)));
  }
}

TEST(NewTlsConfigTest, FailuresAreLoggedWithThePathsInvolved) {
  const auto& certs = GeneratedCerts();
  TempDir dir;
  std::string missing = dir.File("missing.pem");
  std::string no_cert = dir.Write(
      "keystore.jks", std::string("\xfe\xed\xfe\xed\x00\x02", 6) + ReadFile(certs.ca_key));
  std::string key_only = dir.Write("key-as-cert.pem", ReadFile(certs.client_key));
  std::string encrypted = dir.Write(
      "encrypted.key",
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGjMF8GCSqGSIb3DQEFDTBSMDEGCSqGSIb3DQEFDDAkBBA=\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n");
  struct Case {
    std::string name;
    std::string key, cert, ca;
    LogEntry logged;
    std::string error_part;
  };
  auto key_cert_line = [](const std::string& cert, const std::string& key) {
    return LogEntry{"ERROR", "Fail loading ssl key & cert at " + cert + " and " + key + "\n"};
  };
  const std::vector<Case> cases = {
      {"ca file missing",
       certs.client_key,
       certs.client_cert,
       missing,
       {"ERROR", "Fail reading caFile=" + missing},
       "missing.pem"},
      {"ca file without certificate",
       "",
       "",
       no_cert,
       {"ERROR", "Failed parsing caFile=" + no_cert},
       "keystore.jks"},
      {"key path only", certs.client_key, "", certs.ca, key_cert_line("", certs.client_key),
       "open : "},
      {"certificate path only", "", certs.client_cert, certs.ca,
       key_cert_line(certs.client_cert, ""), "open : "},
      {"key file missing", missing, certs.client_cert, certs.ca,
       key_cert_line(certs.client_cert, missing), "missing.pem"},
      {"key of another certificate", certs.other_client_key, certs.client_cert, certs.ca,
       key_cert_line(certs.client_cert, certs.other_client_key), "does not match"},
      {"certificate file holds a key", certs.client_key, key_only, certs.ca,
       key_cert_line(key_only, certs.client_key), "certificate"},
      {"encrypted key", encrypted, certs.client_cert, certs.ca,
       key_cert_line(certs.client_cert, encrypted), "private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto config = NewTlsConfig(c.key, c.cert, c.ca);
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().message.find(c.error_part), std::string::npos)
        << config.error().message;
    EXPECT_EQ(log.Entries(), std::vector<LogEntry>{c.logged});
  }
}

TEST(NewTlsConfigTest, ReadsTheFilesAtEveryCall) {
  const auto& certs = GeneratedCerts();
  TempDir dir;
  std::string ca = dir.Write("ca.pem", ReadFile(certs.ca));
  auto first = NewTlsConfig("", "", ca);
  dir.Write("ca.pem", ReadFile(certs.other_ca));
  auto second = NewTlsConfig("", "", ca);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(CertificatesDer(first->ca_pem), CertificatesDer(ReadFile(certs.ca)));
  EXPECT_EQ(CertificatesDer(second->ca_pem), CertificatesDer(ReadFile(certs.other_ca)));
}

}  // namespace
}  // namespace ids::tlsutils
