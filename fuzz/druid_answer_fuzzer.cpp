// Druid's answers to both inventory queries, from rows to owners: the address-to-compute answer
// through processComputesByIpsQueryJsonResult (with the latest-timestamps answer as the second
// query's), and then through the owner lookup of the enrichment, which the inventory answers with
// that map. Both are compared with a model that reads the answers with nlohmann::json by the
// documented rules: the newest row per address and site, rows older than their compute's latest
// time dropped, nothing from an answer that is no JSON, nests deeper than 64 or does not fit the
// row shape; an owner of the batch's site first, else of another site, else the fallback owner,
// which texts that name no address always get. So a parser that drops rows fails as one that
// keeps stale rows or invents owners does.
//
// Input: the address-to-compute body, then optionally a NUL byte and the latest-timestamps body.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "fuzz/json_model.h"
#include "internal/app/server/owner_lookup.h"
#include "internal/datautil/druid_helper.h"

namespace {

using namespace ids::datautil;
using nlohmann::json;

constexpr size_t kMaxJsonDepth = 64;

// A text member: absent or null leaves `out` as it is; anything but a string does not fit.
bool ModelText(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An unsigned 64-bit member; whole numbers written with a fraction or an exponent count.
bool ModelTime(const json& object, const char* key, uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (!it->is_number_float()) return false;
  const double d = it->get<double>();
  if (!(d >= 0 && d < std::ldexp(1.0, 64) && std::floor(d) == d)) return false;
  out = static_cast<uint64_t>(d);
  return true;
}

// The event objects of a groupBy answer's rows; none when the answer does not fit the row shape.
// Null rows and rows without an event are skipped.
std::optional<std::vector<json>> ModelEvents(std::string_view text) {
  const std::optional<json> answer = ids::fuzz::ParseWithin(text, kMaxJsonDepth);
  if (!answer) return std::nullopt;
  std::vector<json> events;
  if (answer->is_null()) return events;
  if (!answer->is_array()) return std::nullopt;
  for (const json& row : *answer) {
    if (row.is_null()) continue;
    if (!row.is_object()) return std::nullopt;
    std::string ignored;
    if (!ModelText(row, "timestamp", ignored) || !ModelText(row, "version", ignored)) {
      return std::nullopt;
    }
    const auto event = row.find("event");
    if (event == row.end() || event->is_null()) continue;
    if (!event->is_object()) return std::nullopt;
    events.push_back(*event);
  }
  return events;
}

std::optional<std::vector<IpComputeEventResult>> ModelComputeRows(std::string_view text) {
  const auto events = ModelEvents(text);
  if (!events) return std::nullopt;
  std::vector<IpComputeEventResult> rows;
  for (const json& e : *events) {
    IpComputeEventResult r;
    if (!ModelText(e, "config_type", r.ConfigType) || !ModelText(e, "ip_addresses", r.IpAddress) ||
        !ModelTime(e, "latest_last_modified_time", r.LatestLastModifiedTime) ||
        !ModelText(e, "mp_uuid", r.MpUuid) || !ModelText(e, "site_id", r.SiteId)) {
      return std::nullopt;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

ComputeTimestamps ModelTimestamps(std::string_view text) {
  const auto events = ModelEvents(text);
  if (!events) return {};
  ComputeTimestamps out;
  for (const json& e : *events) {
    uint64_t time = 0;
    std::string mp;
    if (!ModelTime(e, "latest_last_modified_time", time) || !ModelText(e, "mp_uuid", mp)) {
      return {};
    }
    out[mp] = time;
  }
  return out;
}

// Address -> site -> the newest row (the first of equal times), then rows older than their
// compute's latest time removed.
IpComputeSiteMap ModelSiteMap(const std::vector<IpComputeEventResult>& rows,
                              const ComputeTimestamps& latest) {
  IpComputeSiteMap map;
  for (const IpComputeEventResult& r : rows) {
    auto& sites = map[r.IpAddress];
    const auto it = sites.find(r.SiteId);
    if (it == sites.end() || it->second.LatestLastModifiedTime < r.LatestLastModifiedTime) {
      sites[r.SiteId] = r;
    }
  }
  for (auto& [ip, sites] : map) {
    std::erase_if(sites, [&](const auto& entry) {
      const auto newest = latest.find(entry.second.MpUuid);
      return newest != latest.end() && entry.second.LatestLastModifiedTime < newest->second;
    });
  }
  return map;
}

std::string Describe(const IpComputeSiteMap& map) {
  std::string out;
  for (const auto& [ip, sites] : map) {
    out += "'" + ip + "':{";
    for (const auto& [site, r] : sites) {
      out += "'" + site + "':" + r.MpUuid + "@" + std::to_string(r.LatestLastModifiedTime) + " ";
    }
    out += "} ";
  }
  return out;
}

// The inventory as Druid would answer it: the second query with the input's second body through
// the parser under test, the address query with what the parser made of the first body.
class InventoryFromInput final : public DBAccessInterface {
 public:
  explicit InventoryFromInput(std::string_view timestamps) : timestamps_(timestamps) {}

  IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                       const std::vector<std::string>&) override {
    return answer;
  }
  ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& mpUuids,
                                                  TimePoint, TimePoint) override {
    asked.push_back(mpUuids);
    const ComputeTimestamps latest = processLatestTimestampsForComputeQueryJsonResult(timestamps_);
    FUZZ_CHECK(latest == ModelTimestamps(timestamps_), "the latest timestamps differ");
    return latest;
  }

  IpComputeSiteMap answer;
  std::vector<std::vector<std::string>> asked;

 private:
  std::string_view timestamps_;
};

// The owner lookup for a batch of `site`: what the model's map gives each address, else the
// fallback owner; texts that name no address are never looked up.
void CheckOwners(InventoryFromInput& inventory, const IpComputeSiteMap& want,
                 const std::vector<std::string>& ips, const std::string& site) {
  ids::server::OwnerLookup lookup(inventory, nullptr);
  const ids::server::ComputeInfoMap owners = lookup.Lookup(ips, TimePoint{}, site, TimePoint{});
  for (const std::string& ip : ips) {
    const ids::models::ComputeInfoRef& got = owners.Find(ip);
    FUZZ_CHECK(got != nullptr, "no owner for '" + ip + "'");
    const std::string seen = "'" + ip + "' for site '" + site + "' owned by " + got->MpUuid +
                             " of " + got->SiteId + " (" + got->ComputeType + ")";
    const bool address = !ip.empty() && ip.front() != '<' && ip.front() != '?';
    const auto rows = want.find(ip);
    if (!address || rows == want.end() || rows->second.empty()) {
      FUZZ_CHECK(got->MpUuid == "IP-" + ip && got->SiteId == "UNKNOWN" && got->ComputeType == "VM",
                 seen);
      continue;
    }
    const auto same_site = rows->second.find(site);
    bool listed = false;
    for (const auto& [row_site, r] : rows->second) {
      const bool match =
          got->MpUuid == r.MpUuid && got->SiteId == r.SiteId && got->ComputeType == r.ConfigType;
      listed = listed || (match && (same_site == rows->second.end() || row_site == site));
    }
    FUZZ_CHECK(listed, seen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view computes = input.substr(0, split);
  const std::string_view timestamps =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::optional<std::vector<IpComputeEventResult>> rows = ModelComputeRows(computes);
  const bool rows_in = rows.has_value() && !rows->empty();
  const IpComputeSiteMap want =
      rows_in ? ModelSiteMap(*rows, ModelTimestamps(timestamps)) : IpComputeSiteMap{};

  InventoryFromInput inventory(timestamps);
  inventory.answer =
      processComputesByIpsQueryJsonResult(inventory, computes, TimePoint{}, TimePoint{});
  FUZZ_CHECK(inventory.answer == want,
             "got " + Describe(inventory.answer) + "want " + Describe(want));
  // The second query comes with every row's compute, in answer order, and only after rows.
  if (rows_in) {
    std::vector<std::string> mp_uuids;
    for (const IpComputeEventResult& r : *rows) mp_uuids.push_back(r.MpUuid);
    FUZZ_CHECK(inventory.asked.size() == 1 && inventory.asked[0] == mp_uuids,
               "the latest timestamps asked for other computes");
  } else {
    FUZZ_CHECK(inventory.asked.empty(), "the latest timestamps asked for without rows");
  }

  // Owners: every address of the answer, one it does not hold, once for the site of the first
  // row and once for a site of no row.
  std::vector<std::string> ips = {"192.0.2.1"};
  std::unordered_set<std::string> seen(ips.begin(), ips.end());
  if (rows) {
    for (const IpComputeEventResult& r : *rows) {
      if (seen.insert(r.IpAddress).second) ips.push_back(r.IpAddress);
    }
  }
  CheckOwners(inventory, want, ips, rows_in ? rows->front().SiteId : "site-of-no-row");
  CheckOwners(inventory, want, ips, "site-of-no-row\x01");

  // Each body as the other query's answer too.
  FUZZ_CHECK(
      processLatestTimestampsForComputeQueryJsonResult(computes) == ModelTimestamps(computes),
      "the latest timestamps of the first body differ");
  InventoryFromInput swapped{std::string_view{}};
  const std::optional<std::vector<IpComputeEventResult>> other = ModelComputeRows(timestamps);
  const IpComputeSiteMap want_other =
      other && !other->empty() ? ModelSiteMap(*other, {}) : IpComputeSiteMap{};
  FUZZ_CHECK(processComputesByIpsQueryJsonResult(swapped, timestamps, TimePoint{}, TimePoint{}) ==
                 want_other,
             "the second body read as the first differs");
  return 0;
}
