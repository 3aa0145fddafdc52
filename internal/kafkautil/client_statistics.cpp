/*
 * Parses one statistics document and walks its topics and their partitions, collecting those the
 * client wants or still fetches. A document that is not a JSON object is an error, whereas absent
 * or oddly typed parts inside it are skipped or read as unknown.
 */
#include "internal/kafkautil/client_statistics.h"

#include <nlohmann/json.hpp>

namespace ids::kafkautil {
namespace {

// Missing, non-integer and negative figures all become -1, so -1001 and -1 look the same to
// callers.
int64_t figure(const nlohmann::json& partition, const char* key) {
  const auto it = partition.find(key);
  if (it == partition.end() || !it->is_number_integer()) return -1;
  const auto value = it->get<int64_t>();
  return value < 0 ? -1 : value;
}

}  // namespace

Result<std::vector<PartitionStatistics>> AssignedPartitions(std::string_view statistics_json) {
  // The last argument makes a syntax error yield a discarded value instead of an exception.
  const nlohmann::json doc = nlohmann::json::parse(statistics_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"statistics: not a JSON object"};
  std::vector<PartitionStatistics> out;
  const auto topics = doc.find("topics");
  if (topics == doc.end() || !topics->is_object()) return out;
  for (const auto& [topic, t] : topics->items()) {
    const auto partitions = t.find("partitions");
    if (partitions == t.end() || !partitions->is_object()) continue;
    for (const auto& [key, p] : partitions->items()) {
      if (!p.is_object()) continue;
      const int64_t number = figure(p, "partition");
      if (number < 0) continue;  // the unassigned pseudo-partition -1
      const auto desired = p.find("desired");
      const auto state = p.find("fetch_state");
      const bool wanted = desired != p.end() && desired->is_boolean() && desired->get<bool>();
      const bool fetching = state != p.end() && state->is_string() && *state != "none";
      // A partition no longer desired stays in the list until its fetching has ended, for example
      // in state "stopping".
      if (!wanted && !fetching) continue;
      out.push_back({topic, static_cast<int32_t>(number), figure(p, "consumer_lag"),
                     figure(p, "committed_offset"), figure(p, "stored_offset")});
    }
  }
  return out;
}

}  // namespace ids::kafkautil
