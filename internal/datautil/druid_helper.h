#pragma once

// Druid's groupBy answers turned into lookup results: the address-to-compute map, checked against
// the newest inventory state of each compute it names, and the latest-timestamps map. Answers are
// parsed straight from the body text. Nothing here keeps state; every call works on its own data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/datautil/db_access.h"

namespace ids::datautil {

// One row of a groupBy answer.
template <class E>
struct GroupByResult {
  std::string TimeStamp;
  std::string Version;
  E Event;
};

// One row of the latest-timestamps answer.
struct TimestampEventResult {
  uint64_t LatestLastModifiedTime = 0;
  std::string MpUuid;
};

// Parses the address-to-compute answer, keeps the newest row per address and site, asks `db` for
// the newest time of every compute in the answer and drops rows older than that. An answer that
// does not fit the row shape is logged and gives an empty map; null or [] gives an empty map
// without a second query. Rows that are null or carry no event are skipped.
IpComputeSiteMap processComputesByIpsQueryJsonResult(DBAccessInterface& db, std::string_view text,
                                                     TimePoint start, TimePoint end);

// Address -> site -> the row with the largest time; with equal times the earlier row stays.
IpComputeSiteMap parseIpComputeSiteMap(
    const std::vector<GroupByResult<IpComputeEventResult>>& rows);

// The compute of every row, in answer order, duplicates kept.
std::vector<std::string> parseAllMpUuids(
    const std::vector<GroupByResult<IpComputeEventResult>>& rows);

// Removes each row whose time is smaller than its compute's time in `timestamps` (0 when the
// compute has none). Addresses that lose all their sites stay, with an empty inner map.
void validateIpComputeSiteMap(IpComputeSiteMap& siteMap, const ComputeTimestamps& timestamps);

// Compute -> time from the latest-timestamps answer; a later row replaces an earlier one. An
// answer that does not fit the row shape is logged and gives an empty map.
ComputeTimestamps processLatestTimestampsForComputeQueryJsonResult(std::string_view text);

}  // namespace ids::datautil
