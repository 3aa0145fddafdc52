/*
 * Runs the certificate script once, on first use, and hands out the paths of the files it is
 * expected to leave in a temporary directory.
 */
#include "testsupport/test_certs.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "testsupport/temp_dir.h"

namespace ids::testsupport {

const TestCerts& GeneratedCerts() {
  // Static, so the files stay until the process exits; the lambda below can use it without a
  // capture.
  static const TempDir dir;
  static const TestCerts certs = [] {
    std::string command = "'" IDS_GEN_TEST_CERTS_SCRIPT "' '" + dir.Path().string() + "'";
    int status = std::system(command.c_str());
    // A status of -1 means the command could not be started; a shell killed by a signal has no
    // exit code to read, so WIFEXITED is tested first.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "GeneratedCerts: %s failed (status %d)\n", command.c_str(), status);
      std::abort();
    }
    return TestCerts{
        .dir = dir.Path().string(),
        .ca = dir.File("ca.pem"),
        .ca_key = dir.File("ca.key"),
        .server_cert = dir.File("server.pem"),
        .server_key = dir.File("server.key"),
        .client_cert = dir.File("client.pem"),
        .client_key = dir.File("client.key"),
        .other_ca = dir.File("other-ca.pem"),
        .other_client_cert = dir.File("other-client.pem"),
        .other_client_key = dir.File("other-client.key"),
    };
  }();
  return certs;
}

}  // namespace ids::testsupport
