#pragma once

// TLS material for tests, made once per process by scripts/gen-test-certs.sh into a temporary
// directory that is removed when the process ends. All keys are EC P-256, PKCS#8 PEM.

#include <string>

namespace ids::testsupport {

struct TestCerts {
  std::string dir;
  std::string ca;  // test CA certificate
  std::string ca_key;
  std::string server_cert;  // issued by `ca` for 127.0.0.1, ::1 and localhost
  std::string server_key;
  std::string client_cert;  // client certificate issued by `ca`
  std::string client_key;
  std::string other_ca;           // an unrelated CA
  std::string other_client_cert;  // client certificate issued by `other_ca`
  std::string other_client_key;
};

// Paths of the generated files. Aborts with a message when the script fails.
const TestCerts& GeneratedCerts();

}  // namespace ids::testsupport
