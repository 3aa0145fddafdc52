#pragma once

// The local Apache Druid of the Druid-backed tests (scripts/druid/druid.sh): a real broker over
// HTTPS with the compute inventory as its one datasource. Shared by every test binary of a run:
// it is started when it does not run yet and never stopped here (the CI script stops it). Tests
// that load it must not run at the same time (CTest's resource lock "druid").

#include <string>
#include <vector>

#include "common/result/result.h"
#include "testsupport/druid_standin.h"

namespace ids::testsupport {

struct DruidCluster {
  std::string url;  // "https://127.0.0.1:PORT": the broker's TLS port
  std::string ca;   // PEM of the CA that signed the broker's certificate

  // Runs `druid.sh start` on the first call (it reuses a running cluster) and gives back the same
  // outcome on every later call of the process.
  static const Result<DruidCluster>& Ensure();

  // Replaces every row of the inventory datasource with `rows` and waits until queries see them.
  Status Load(const std::vector<InventoryRow>& rows) const;
};

// The rows as the inventory file that LoadInventoryFile reads.
std::string InventoryJson(const std::vector<InventoryRow>& rows);

}  // namespace ids::testsupport
