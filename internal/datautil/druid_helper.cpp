/*
 * Turns the JSON text of Druid groupBy answers into lookup maps. Both entry points parse the text
 * into typed rows through one template, whose event reader is picked by overload. The compute path
 * then groups the rows by address and site, asks the database for the newest time of each mp_uuid
 * seen, and drops entries older than that. A parse failure is logged and gives an empty map, so
 * callers cannot tell it from an answer without rows.
 */
#include "internal/datautil/druid_helper.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result/result.h"
#include "common/text/json_depth.h"
#include "internal/utils/logger.h"

namespace ids::datautil {
namespace {

using nlohmann::json;
using utils::Log;

// Names the place of a fault in error texts; `row` is the zero-based position in the answer's
// array.
std::string Where(size_t row, std::string_view key) {
  return "row " + std::to_string(row) + ": \"" + std::string(key) + "\"";
}

// An absent or null member leaves `out` as it is.
Status ReadText(const json& object, std::string_view key, size_t row, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) {
    return Error{Where(row, key) + " holds a " + it->type_name() + ", want a string"};
  }
  out = it->get<std::string>();
  return Status::Ok();
}

// Whole numbers written with a fraction or an exponent ("100.0", "1e3") count as well.
Status ReadUint64(const json& object, std::string_view key, size_t row, uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Status::Ok();
  // The parser stores non-negative integers as unsigned. Negative ones match neither branch and
  // end in the error, while integers too large for 64 bits arrive as floating point and meet the
  // range check below.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return Status::Ok();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 2^64 is exactly representable; every double below it fits.
    if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) {
      out = static_cast<uint64_t>(d);
      return Status::Ok();
    }
  }
  return Error{Where(row, key) + " holds " + it->dump() + ", want an unsigned 64-bit number"};
}

Status ReadEvent(const json& event, size_t row, IpComputeEventResult& out) {
  // The braced list runs all the readers before the loop looks at the first status, so `out` may
  // be partly filled on failure. The error returned is the first in list order.
  for (Status st :
       {ReadText(event, "config_type", row, out.ConfigType),
        ReadText(event, "ip_addresses", row, out.IpAddress),
        ReadUint64(event, "latest_last_modified_time", row, out.LatestLastModifiedTime),
        ReadText(event, "mp_uuid", row, out.MpUuid), ReadText(event, "site_id", row, out.SiteId)}) {
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Status ReadEvent(const json& event, size_t row, TimestampEventResult& out) {
  for (Status st : {ReadUint64(event, "latest_last_modified_time", row, out.LatestLastModifiedTime),
                    ReadText(event, "mp_uuid", row, out.MpUuid)}) {
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// The rows of a groupBy answer. Null, or an array whose rows are null or lack an event, gives
// fewer rows; anything else that does not fit the row shape is an error.
template <class E>
Result<std::vector<GroupByResult<E>>> ParseRows(std::string_view text) {
  // Error texts write out values, and writing recurses.
  if (JsonNestsDeeper(text)) {
    return Error{"the answer nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  }
  if (JsonHoldsNul(text)) return Error{"the answer holds a NUL byte, which no JSON text holds"};
  json answer;
  try {
    answer = json::parse(text);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  std::vector<GroupByResult<E>> rows;
  if (answer.is_null()) return rows;
  if (!answer.is_array()) {
    return Error{std::string("the answer holds a ") + answer.type_name() + ", want an array"};
  }
  rows.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    const json& row = answer[i];
    // Skipped rows still count in `i`, so error texts keep pointing at the position in the answer.
    if (row.is_null()) continue;
    if (!row.is_object()) {
      return Error{"row " + std::to_string(i) + " holds a " + row.type_name() + ", want an object"};
    }
    GroupByResult<E> result;
    for (const Status& st : {ReadText(row, "timestamp", i, result.TimeStamp),
                             ReadText(row, "version", i, result.Version)}) {
      if (!st.ok()) return st.error();
    }
    auto event = row.find("event");
    // Comes after the timestamp and version checks, so a wrongly typed version fails the answer
    // even in a row without an event.
    if (event == row.end() || event->is_null()) continue;
    if (!event->is_object()) {
      return Error{Where(i, "event") + " holds a " + event->type_name() + ", want an object"};
    }
    // One misfit row rejects the whole answer; the rows gathered so far are dropped.
    if (Status st = ReadEvent(*event, i, result.Event); !st.ok()) return st.error();
    rows.push_back(std::move(result));
  }
  return rows;
}

}  // namespace

IpComputeSiteMap processComputesByIpsQueryJsonResult(DBAccessInterface& db, std::string_view text,
                                                     TimePoint start, TimePoint end) {
  Result<std::vector<GroupByResult<IpComputeEventResult>>> rows =
      ParseRows<IpComputeEventResult>(text);
  if (!rows.ok()) {
    Log().Error("Druid result parsing failed, %v", rows.error());
    return {};
  }
  // Saves the database lookup when there is nothing to validate.
  if (rows->empty()) return {};
  IpComputeSiteMap siteMap = parseIpComputeSiteMap(*rows);
  // Takes the ids from the rows, not from the map, so ids of events that lost to a newer one are
  // looked up as well.
  const ComputeTimestamps timestamps =
      db.GetLatestTimestampsForCompute(parseAllMpUuids(*rows), start, end);
  validateIpComputeSiteMap(siteMap, timestamps);
  return siteMap;
}

IpComputeSiteMap parseIpComputeSiteMap(
    const std::vector<GroupByResult<IpComputeEventResult>>& rows) {
  IpComputeSiteMap siteMap;
  for (const GroupByResult<IpComputeEventResult>& row : rows) {
    const IpComputeEventResult& event = row.Event;
    auto& sites = siteMap[event.IpAddress];
    // The first event for an address and site goes in; later ones replace it only when strictly
    // newer. Times 100, 200, 200 leave the second event, as a tie keeps the earlier row.
    auto [it, inserted] = sites.try_emplace(event.SiteId, event);
    if (!inserted && it->second.LatestLastModifiedTime < event.LatestLastModifiedTime) {
      it->second = event;
    }
  }
  return siteMap;
}

std::vector<std::string> parseAllMpUuids(
    const std::vector<GroupByResult<IpComputeEventResult>>& rows) {
  std::vector<std::string> mpUuids;
  mpUuids.reserve(rows.size());
  // One entry per row in row order: duplicates stay, and an event without an mp_uuid contributes
  // whatever its field held by default.
  for (const GroupByResult<IpComputeEventResult>& row : rows) mpUuids.push_back(row.Event.MpUuid);
  return mpUuids;
}

void validateIpComputeSiteMap(IpComputeSiteMap& siteMap, const ComputeTimestamps& timestamps) {
  for (auto& [ip, sites] : siteMap) {
    // Addresses whose sites are all erased stay in the map with no sites.
    std::erase_if(sites, [&timestamps](const auto& entry) {
      const IpComputeEventResult& event = entry.second;
      auto newest = timestamps.find(event.MpUuid);
      // Equal times survive: with a newest time of 200, an event at 150 goes and one at 200 stays.
      // An unknown mp_uuid counts as 0, which no unsigned time is below, so its event stays, and
      // empty `timestamps` remove nothing.
      return event.LatestLastModifiedTime < (newest == timestamps.end() ? 0 : newest->second);
    });
  }
}

ComputeTimestamps processLatestTimestampsForComputeQueryJsonResult(std::string_view text) {
  Result<std::vector<GroupByResult<TimestampEventResult>>> rows =
      ParseRows<TimestampEventResult>(text);
  if (!rows.ok()) {
    Log().Error("Druid result parsing failed, %v", rows.error());
    return {};
  }
  ComputeTimestamps timestamps;
  for (const GroupByResult<TimestampEventResult>& row : *rows) {
    // Times are not compared here, unlike in parseIpComputeSiteMap: if an mp_uuid repeats, its
    // last row wins.
    timestamps[row.Event.MpUuid] = row.Event.LatestLastModifiedTime;
  }
  return timestamps;
}

}  // namespace ids::datautil
