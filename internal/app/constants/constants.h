#pragma once

// Fixed name tables of the output record. Compile-time data: read by every record thread, never
// written.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ids::constants {

// Stands for an identifier that could not be had: a site before it is known, absent identifiers
// of an alert, owners of unresolved addresses.
inline constexpr std::string_view kUnknown = "UNKNOWN";

inline constexpr std::array<std::string_view, 4> EffectiveActionNames = {
    "EFFECTIVE_ACTION_ALERT",
    "EFFECTIVE_ACTION_DROP",
    "EFFECTIVE_ACTION_REJECT",
    "EFFECTIVE_ACTION_INVALID",
};

inline constexpr std::array<std::string_view, 4> IdsDataSourceNames = {
    "INVALID",
    "DISTRIBUTED_IDS",
    "EDGE_IDS",
    "STANDALONE_SENSOR",
};

// Record keys of the metadata entries that are carried over.
enum class MetadataKey { DetectorId, HttpUrl, HttpHostname };

struct MetadataKeyName {
  std::string_view metadata_key;
  std::string_view record_key;
  MetadataKey id;
};

inline constexpr std::array<MetadataKeyName, 3> MetadataKeyNames = {{
    {"detector_id", "detectorId", MetadataKey::DetectorId},
    {"http_url", "httpUrl", MetadataKey::HttpUrl},
    {"http_hostname", "httpHostname", MetadataKey::HttpHostname},
}};

// The name of a table entry; empty text for a number outside the table.
template <size_t N>
constexpr std::string_view NameOf(const std::array<std::string_view, N>& table, int64_t number) {
  return number >= 0 && static_cast<uint64_t>(number) < N ? table[static_cast<size_t>(number)]
                                                          : std::string_view();
}

// The record key that a metadata key maps to (exact match, case included).
constexpr std::optional<MetadataKey> MetadataKeyOf(std::string_view metadata_key) {
  for (const auto& entry : MetadataKeyNames) {
    if (entry.metadata_key == metadata_key) return entry.id;
  }
  return std::nullopt;
}

}  // namespace ids::constants
