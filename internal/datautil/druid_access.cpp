/*
 * Turns address and compute lookups into Druid groupBy queries and the answers into maps. A lookup
 * builds its query as ordered JSON and passes it through timed and send to the client, then hands
 * the answer body to a parsing step that makes the map. The address lookup also passes itself
 * along, so that its parsing step can run the timestamps lookup on the same object. A failed query
 * ends as one error line and an empty map, which callers cannot tell from an answer without rows.
 */
#include "internal/datautil/druid_access.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/time/utc_text.h"
#include "internal/datautil/druid_helper.h"
#include "internal/tlsutils/tls_config.h"
#include "internal/utils/json_writer.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::datautil {
namespace {

using Json = nlohmann::ordered_json;
using utils::Level;
using utils::Log;

std::string IntervalText(TimePoint start, TimePoint end) {
  return UtcText(start, UtcLayout::kRfc3339Nano) + '/' + UtcText(end, UtcLayout::kRfc3339Nano);
}

// RFC 4122 version 4, lower case.
std::string NewRandomUuid() {
  unsigned char b[16];
  // Without a random source no query can get an identifier of its own.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  // Byte 6 opens the third group and its high half carries the version: 0xAB becomes 0x4B, printed
  // as "4b".
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, so the fourth group starts with 8, 9, a or b: 0xFF becomes
  // 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0F];
  }
  return text;
}

// Sets "values" to the list unchanged (order and duplicates kept); an empty list is left out,
// as every member without a value is.
void SetValues(Json& object, const std::vector<std::string>& values) {
  if (values.empty()) return;
  // The reference points into the object's own storage, so no other member may be added to the
  // object while it is in use.
  Json& array = object["values"] = Json::array();
  for (const std::string& v : values) array.push_back(v);
}

Json DefaultDimension(const char* name) {
  Json dimension = Json::object();
  dimension["type"] = "default";
  dimension["dimension"] = name;
  return dimension;
}

// With an empty list the filter carries only its type and dimension.
Json InFilter(const char* dimension, const std::vector<std::string>& values) {
  Json filter = Json::object();
  filter["type"] = "in";
  filter["dimension"] = dimension;
  SetValues(filter, values);
  return filter;
}

// A groupBy over the inventory datasource with the newest modification time per group.
Json GroupByQuery(const std::string& contextId, TimePoint start, TimePoint end, Json dimensions,
                  Json filter) {
  // Ordered JSON keeps insertion order, so the members go out in the order they are set here.
  Json query = Json::object();
  query["queryType"] = "groupBy";
  Json& dataSource = query["dataSource"] = Json::object();
  dataSource["type"] = "table";
  dataSource["name"] = kInventoryDataSource;
  Json& intervals = query["intervals"] = Json::object();
  intervals["type"] = "intervals";
  intervals["intervals"] = Json::array({IntervalText(start, end)});
  query["context"] = getQueryContext(contextId);
  query["dimensions"] = std::move(dimensions);
  query["filter"] = std::move(filter);
  // One bucket spans the whole interval, so a group gives one row and not one per time slice.
  query["granularity"] = "all";
  Json aggregation = Json::object();
  // Keeps the largest time of a group: rows at 100 and 300 give 300.
  aggregation["type"] = "longMax";
  aggregation["name"] = "latest_last_modified_time";
  aggregation["fieldName"] = "latest_last_modified_time";
  query["aggregations"] = Json::array({std::move(aggregation)});
  return query;
}

// The answer as indented JSON for the debug log (keys sorted, as a decoded value prints).
std::string PrettyAnswer(std::string_view body) {
  // Text that does not parse gives a discarded value here, where a throw would let a debug line
  // break the lookup.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return utils::GetPrettyJsonStr(answer);
}

}  // namespace

Json getQueryContext(const std::string& queryContextId) {
  Json context = Json::object();
  context["queryId"] = queryContextId + "-" + NewRandomUuid();
  return context;
}

Json createComputesByIpsQuery(const std::string& queryContextId, TimePoint start, TimePoint end,
                              const std::vector<std::string>& ips) {
  Json listFiltered = Json::object();
  listFiltered["type"] = "listFiltered";
  listFiltered["delegate"] = DefaultDimension("ip_addresses");
  SetValues(listFiltered, ips);
  Json dimensions = Json::array({DefaultDimension("mp_uuid"), DefaultDimension("site_id"),
                                 DefaultDimension("config_type"), std::move(listFiltered)});
  Json query = GroupByQuery(queryContextId, start, end, std::move(dimensions),
                            InFilter("ip_addresses", ips));
  // The level is checked first so that the indented text is not built when nobody logs it.
  if (Log().Enabled(Level::Debug)) {
    Log().Debug("createComputesByIpsQuery:\n %v", utils::Verbatim{utils::GetPrettyJsonStr(query)});
  }
  return query;
}

Json createLatestTimestampsForComputeQuery(const std::string& queryContextId,
                                           const std::vector<std::string>& mpUuids, TimePoint start,
                                           TimePoint end) {
  // Grouping by compute alone takes the newest time over all its rows, including those that no
  // longer hold a given address. That is what lets an older owner row be recognised.
  Json query = GroupByQuery(queryContextId, start, end, Json::array({DefaultDimension("mp_uuid")}),
                            InFilter("mp_uuid", mpUuids));
  if (Log().Enabled(Level::Debug)) {
    Log().Debug("createLatestTimestampsForComputeQuery:\n %v",
                utils::Verbatim{utils::GetPrettyJsonStr(query)});
  }
  return query;
}

// The client must not be null, as send uses it unchecked.
DruidAccess::DruidAccess(std::string druidUrl, std::string druidEndpoint, std::string druidCaFile,
                         std::string queryContextId, std::unique_ptr<DruidClient> druidClient)
    : url(std::move(druidUrl)),
      endpoint(std::move(druidEndpoint)),
      caFile(std::move(druidCaFile)),
      contextId(std::move(queryContextId)),
      client(std::move(druidClient)) {}

// The time covers the whole client call, with its repeated attempts and pauses, and is observed
// for failures too. The steady clock keeps it right when the wall clock is set.
Result<std::string> DruidAccess::timed(metrics::ServiceMetrics::DruidQuery& m,
                                       const nlohmann::ordered_json& query) {
  const auto begin = std::chrono::steady_clock::now();
  Result<std::string> answer = send(query);
  m.seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  (answer.ok() ? m.ok : m.failed).Inc();
  return answer;
}

Result<std::string> DruidAccess::send(const Json& query) {
  Result<std::string> text = utils::MarshalJson(query, utils::JsonStyle::kCompact);
  // A query that cannot be written as text fails here, before the client is called.
  if (!text.ok()) return text.error();
  return client->Query(*text);
}

IpComputeSiteMap DruidAccess::GetAllComputesByIps(TimePoint start, TimePoint end,
                                                  const std::vector<std::string>& ips) {
  Result<std::string> answer =
      timed(metrics::Service().computesByIps, createComputesByIpsQuery(contextId, start, end, ips));
  if (!answer.ok()) {
    Log().Error("Execution failed, %v", answer.error());
    return {};
  }
  if (Log().Enabled(Level::Debug)) {
    Log().Debug("Query result of ip to computes: %v", utils::Verbatim{PrettyAnswer(*answer)});
  }
  // The same interval goes along because owner rows are checked against the newest time of their
  // compute within it.
  return processComputesByIpsQueryJsonResult(*this, *answer, start, end);
}

ComputeTimestamps DruidAccess::GetLatestTimestampsForCompute(
    const std::vector<std::string>& mpUuids, TimePoint start, TimePoint end) {
  Result<std::string> answer =
      timed(metrics::Service().latestTimestamps,
            createLatestTimestampsForComputeQuery(contextId, mpUuids, start, end));
  if (!answer.ok()) {
    Log().Error("Execution error, %v", answer.error());
    return {};
  }
  if (Log().Enabled(Level::Debug)) {
    Log().Debug("Query result of latest timestamps: %v", utils::Verbatim{PrettyAnswer(*answer)});
  }
  return processLatestTimestampsForComputeQueryJsonResult(*answer);
}

Result<std::unique_ptr<DBAccessInterface>> NewDruidAccess(const std::string& url,
                                                          const std::string& endpoint,
                                                          const std::string& caFile,
                                                          DruidAccessOptions options) {
  Result<TlsConfig> tls = tlsutils::NewTlsConfig("", "", caFile);
  if (!tls.ok()) {
    Log().Error("Fail setting up tls config for druid");
    return tls.error();
  }
  // The client takes over the TLS settings and the wait function, so neither can be used here
  // afterwards.
  Result<std::unique_ptr<DruidClient>> client =
      DruidClient::New(url, std::move(tls).value(), std::move(options.wait), options.limits);
  if (!client.ok()) {
    Log().Error("Error in creating druid access");
    return client.error();
  }
  Log().Info("Created druid access to %v", url);
  return std::unique_ptr<DBAccessInterface>(std::make_unique<DruidAccess>(
      url, endpoint, caFile, std::move(options.queryContextId), std::move(client).value()));
}

}  // namespace ids::datautil
