#pragma once

// TLS client material as PEM text, ready for libcurl (CAINFO_BLOB, SSLCERT_BLOB, SSLKEY_BLOB) and
// librdkafka (ssl.ca.pem, ssl.certificate.pem, ssl.key.pem). Only the CA certificates listed here
// are trusted; the system roots are never added by its users.

#include <string>

namespace ids {

struct TlsConfig {
  std::string ca_pem;          // every CERTIFICATE block of the CA file, nothing else
  std::string cert_chain_pem;  // client certificate and its chain; empty: none presented
  std::string key_pem;         // private key matching the first certificate of the chain

  bool HasClientCertificate() const { return !cert_chain_pem.empty(); }
};

}  // namespace ids
