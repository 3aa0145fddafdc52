#pragma once

// TLS client material from PEM files, the one way the service builds it for Kafka, Druid and the
// sites service. Files are read at every call; nothing is cached, so each worker sees the files
// as they are when it builds its clients.

#include <string>

#include "common/result/result.h"
#include "common/tls/tls_material.h"

namespace ids::tlsutils {

// Trusts exactly the CERTIFICATE blocks of `ca_path`. With `key_path` and `cert_path` both empty
// no client certificate is presented; otherwise the certificate file (certificate, optionally
// followed by its chain) and the matching key file are loaded. Failures are logged here.
Result<TlsConfig> NewTlsConfig(const std::string& key_path, const std::string& cert_path,
                               const std::string& ca_path);

}  // namespace ids::tlsutils
