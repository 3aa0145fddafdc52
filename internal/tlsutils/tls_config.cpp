/*
 * Builds a TlsConfig from PEM files: a set of trusted CA certificates and, when configured, a
 * client certificate chain with its private key. NewTlsConfig packs the paths for getTlsConfig,
 * which handles the truststore first and then leaves the client pair to LoadKeyPair. Files are
 * decoded and encoded again, so the result holds the usable blocks without surrounding text. The
 * truststore tolerates unusable blocks as long as one certificate remains, while the client chain
 * fails on the first bad certificate. OpenSSL errors are cleared along the way because its error
 * queue belongs to the thread.
 */
#include "internal/tlsutils/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "internal/utils/logger.h"

namespace ids::tlsutils {
namespace {

using ids::utils::Log;

// An empty key and an empty cert together mean that no client certificate is wanted; ca is always
// needed.
struct TlsPaths {
  std::string key;
  std::string cert;
  std::string ca;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::ostringstream text;
  // An empty file sets a failure flag on text and not on in, so it comes back as an empty string
  // and is reported later as holding no certificate.
  text << in.rdbuf();
  if (in.bad()) return Error{"read " + path + ": " + std::strerror(errno)};
  return text.str();
}

// One PEM block as OpenSSL decodes it.
struct PemBlock {
  // The bytes in der are decoded from base64 but not decrypted; headers are where PEM announces
  // encryption.
  std::string type;
  bool has_headers = false;
  std::string der;
};

// Every well-formed PEM block of `text`, in order; text between blocks is skipped and a malformed
// block ends the scan.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The BIO reads from the caller's memory without copying, so text must stay alive until the scan
  // ends.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fills all three pointers on success. On failure there is nothing to free, so leaving the
    // loop here leaks nothing.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back(
        PemBlock{name, header != nullptr && header[0] != '\0',
                 std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    // The block above already holds copies, and OpenSSL hands these three buffers to the caller to
    // free.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input shows up as an error
  return blocks;
}

std::unique_ptr<X509, decltype(&X509_free)> ParseCertificate(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local copy. A null result leaves entries
  // in the error queue that the caller has to clear.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

std::string EncodePem(const char* type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

// An encrypted key must fail instead of prompting on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

Error OpenSslError(std::string text) {
  // Entries left in the queue could be taken for the cause of a later, unrelated TLS call on the
  // same thread.
  ERR_clear_error();
  return Error{std::move(text)};
}

// The chain keeps the order of the file, with the certificate that belongs to the key first.
struct KeyPair {
  std::string chain_pem;
  std::string key_pem;
};

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = ReadFile(cert_path);
  if (!cert_text.ok()) return cert_text.error();
  auto key_text = ReadFile(key_path);
  if (!key_text.ok()) return key_text.error();

  KeyPair pair;
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, X509_free);
  for (const PemBlock& block : PemBlocks(*cert_text)) {
    // Other blocks are passed over, so a file that also holds a private key still works as a
    // certificate file.
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.der);
    if (!cert) return OpenSslError("tls: failed to parse certificate in " + cert_path);
    // The first certificate is the one the key must match; the later ones are only added to the
    // chain.
    if (!leaf) leaf = std::move(cert);
    pair.chain_pem += EncodePem("CERTIFICATE", block.der);
  }
  if (!leaf) return Error{"tls: failed to find any PEM data in certificate input"};

  BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  // Takes the first private key it finds, in PKCS#8 or an older form, and skips other kinds of
  // block.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr), EVP_PKEY_free);
  if (!key) return OpenSslError("tls: failed to find any private key in key input");
  // Catches files from two different pairs here, before a handshake could fail on them.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return OpenSslError("tls: private key does not match public key");
  }

  BioPtr out(BIO_new(BIO_s_mem()));
  // Written without a cipher, so key_pem holds the key in clear text and must stay out of logs.
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("tls: failed to encode private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  pair.key_pem.assign(data, static_cast<size_t>(len));
  return pair;
}

Result<TlsConfig> getTlsConfig(const TlsPaths& paths) {
  // Read before the client files, so a bad truststore is the error reported when both are bad.
  auto ca_text = ReadFile(paths.ca);
  if (!ca_text.ok()) {
    Log().Error("Fail reading caFile=%v", paths.ca);
    return ca_text.error();
  }

  TlsConfig config;
  for (const PemBlock& block : PemBlocks(*ca_text)) {
    // A certificate block with headers is skipped, and so is one that does not parse: a bundle of
    // three with one broken block gives two CAs.
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    if (!ParseCertificate(block.der)) {
      ERR_clear_error();
      continue;
    }
    config.ca_pem += EncodePem("CERTIFICATE", block.der);
  }
  // An empty set is an error here, so a returned configuration holds at least one CA.
  if (config.ca_pem.empty()) {
    Log().Error("Failed parsing caFile=%v", paths.ca);
    return Error{"no certificate found in caFile=" + paths.ca};
  }

  // Only both paths empty means no client certificate. With just one set, loading goes on and
  // fails when the empty path is opened.
  if (paths.key.empty() && paths.cert.empty()) return config;

  auto pair = LoadKeyPair(paths.cert, paths.key);
  if (!pair.ok()) {
    Log().Error("Fail loading ssl key & cert at %v and %v\n", paths.cert, paths.key);
    return pair.error();
  }
  config.cert_chain_pem = std::move(pair->chain_pem);
  config.key_pem = std::move(pair->key_pem);
  return config;
}

}  // namespace

Result<TlsConfig> NewTlsConfig(const std::string& key_path, const std::string& cert_path,
                               const std::string& ca_path) {
  // The members are filled by position and are all strings, so the order key, cert, ca must match
  // TlsPaths; the compiler would not notice a swap.
  return getTlsConfig(TlsPaths{key_path, cert_path, ca_path});
}

}  // namespace ids::tlsutils
