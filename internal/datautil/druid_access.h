#pragma once

// Druid access of one worker: the address-to-compute query and the latest-timestamps query over
// the compute-inventory datasource. Made once when the worker starts and then used by all its
// record threads at once; it holds nothing that changes after construction, so no lock is taken.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result/result.h"
#include "internal/datautil/db_access.h"
#include "internal/datautil/druid_client.h"
#include "internal/metrics/service_metrics.h"

namespace ids::datautil {

inline constexpr char kInventoryDataSource[] = "vurn2druid_manager_realization_config";

struct DruidAccessOptions {
  std::string queryContextId{};  // prefix of every query id
  WaitFunction wait{};           // pauses between attempts of a query; empty: sleep
  DruidLimits limits{};          // answer size and Retry-After bounds
};

class DruidAccess : public DBAccessInterface {
 public:
  DruidAccess(std::string druidUrl, std::string druidEndpoint, std::string druidCaFile,
              std::string queryContextId, std::unique_ptr<DruidClient> druidClient);

  IpComputeSiteMap GetAllComputesByIps(TimePoint start, TimePoint end,
                                       const std::vector<std::string>& ips) override;
  ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& mpUuids,
                                                  TimePoint start, TimePoint end) override;

 private:
  // Sends the compact text of `query`; the answer body once it is known to be JSON.
  Result<std::string> send(const nlohmann::ordered_json& query);
  // send, counted and timed in the query's metrics.
  Result<std::string> timed(metrics::ServiceMetrics::DruidQuery& m,
                            const nlohmann::ordered_json& query);

  std::string url;
  // Kept with the access; queries always go to <url>/druid/v2.
  std::string endpoint;
  std::string caFile;
  std::string contextId;
  std::unique_ptr<DruidClient> client;
};

// Trusts only the CA certificates of `caFile` and presents no client certificate. Fails when the
// CA file gives no trust pool or `url` (with "/" appended) is not an absolute address.
Result<std::unique_ptr<DBAccessInterface>> NewDruidAccess(const std::string& url,
                                                          const std::string& endpoint,
                                                          const std::string& caFile,
                                                          DruidAccessOptions options = {});

// A fresh context per query: {"queryId": <queryContextId>-<random v4 UUID>}.
nlohmann::ordered_json getQueryContext(const std::string& queryContextId);

// The groupBy query for the owners of `ips` in [start, end]; logs its indented text at debug level.
nlohmann::ordered_json createComputesByIpsQuery(const std::string& queryContextId, TimePoint start,
                                                TimePoint end, const std::vector<std::string>& ips);

// The groupBy query for the newest time of each of `mpUuids` in [start, end]; logs its indented
// text at debug level.
nlohmann::ordered_json createLatestTimestampsForComputeQuery(
    const std::string& queryContextId, const std::vector<std::string>& mpUuids, TimePoint start,
    TimePoint end);

}  // namespace ids::datautil
