#include "internal/utils/aws_metadata/availability_zone.h"

#include <algorithm>
#include <string_view>

#include "common/rest_client/rest_client.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::aws_metadata {

using ids::utils::Log;

namespace {

// Zone names and zone ids ("us-east-1a", "use1-az1"): the rack id must not carry whatever else an
// answer holds.
constexpr size_t kMaxZoneLength = 64;

bool zoneName(std::string_view text) {
  if (text.empty() || text.size() > kMaxZoneLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string lookUpZone(const std::string& url, const std::string& role_name) {
  restclient::RestClient client = restclient::NewInClusterRestClient(
      {restclient::WithRoleName(role_name), restclient::WithBaseUrl(url)});
  auto resp = client.Get("");
  if (!resp.ok()) {
    Log().Warn("Failed to get availability zone. err:%v", resp.error());
    return "";
  }
  if (resp->status_code != 200) {
    Log().Warn("Failed to get availability zone. Not 200 Status: %v. Body: %v", resp->status,
               resp->body);
    return "";
  }
  std::string zone = resp->BodyText();
  if (!zone.empty() && !zoneName(zone)) {
    Log().Warn("Availability zone answer is no zone name, so no rack id: %q",
               zone.substr(0, kMaxZoneLength + 1));
    return "";
  }
  Log().Info("Retrieved availability zone:%v", zone);
  return zone;
}

}  // namespace

std::string GetAvailabilityZone(const std::string& url, const std::string& role_name) {
  std::string zone = lookUpZone(url, role_name);
  auto& lookups = metrics::Service().zoneLookups;
  (zone.empty() ? lookups.failed : lookups.ok).Inc();
  return zone;
}

}  // namespace ids::aws_metadata
