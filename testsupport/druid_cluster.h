#pragma once

// The local Apache Druid of the Druid-backed tests (scripts/druid/druid.sh): a real broker over
// HTTPS with the compute inventory as its one datasource, and Kafka ingestion with the shipped
// supervisor spec (deploy/druid/supervisor.json). Shared by every test binary of a run: it is
// started when it does not run yet and never stopped here (the CI script stops it). Tests that
// load it or ingest into it must not run at the same time (CTest's resource lock "druid").

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "testsupport/druid_standin.h"

namespace ids::testsupport {

// The client's key, certificate and CA, as the service's kafka.ssl*File settings name them.
struct KafkaTlsFiles {
  std::string key;
  std::string cert;
  std::string ca;
};

// What a Kafka supervisor reads: `topic` on the broker at `bootstrap`, over TLS when `tls` is set.
struct KafkaSource {
  std::string topic;
  std::string bootstrap;
  std::optional<KafkaTlsFiles> tls;
};

struct DruidCluster {
  std::string url;        // "https://127.0.0.1:PORT": the broker's TLS port
  std::string ca;         // PEM of the CA that signed the broker's certificate
  std::string plain_url;  // "http://127.0.0.1:PORT": the same broker without TLS

  // Runs `druid.sh start` on the first call (it reuses a running cluster) and gives back the same
  // outcome on every later call of the process.
  static const Result<DruidCluster>& Ensure();

  // Replaces every row of the inventory datasource with `rows` and waits until queries see them.
  Status Load(const std::vector<InventoryRow>& rows) const;

  // Submits the supervisor spec for `source` into `datasource` and waits until it runs a task.
  Status Ingest(const std::string& datasource, const KafkaSource& source) const;
  // Terminates the supervisor of `datasource`; its rows stay.
  Status StopIngest(const std::string& datasource) const;

  // The rows of a Druid SQL query (POST /druid/v2/sql), as an array of objects; an error for an
  // answer other than 200, with Druid's message.
  Result<nlohmann::json> Sql(const std::string& query) const;
};

// The rows as the inventory file that LoadInventoryFile reads.
std::string InventoryJson(const std::vector<InventoryRow>& rows);

}  // namespace ids::testsupport
