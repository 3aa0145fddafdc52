/*
 * Finds the default site id by asking the sites service over TLS, retrying until a 200 answer
 * comes or the attempts run out. GetDefaultSiteId wraps lookupDefaultSiteId, which loads the TLS
 * material, sends the requests, hands the body to DefaultSiteIdFromBody and passes the id found
 * there to CheckSiteId. Failures inside the lookup are logged and turned into kUnknownSite, which
 * the wrapper then reads to count the outcome. The JSON helpers report errors by return value and
 * do not log.
 */
#include "internal/service/sitelookup/site_lookup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "common/rest_client/rest_client.h"
#include "common/text/equal_fold.h"
#include "common/text/json_depth.h"
#include "common/text/utf8.h"
#include "internal/metrics/service_metrics.h"
#include "internal/tlsutils/tls_config.h"
#include "internal/utils/logger.h"

namespace ids::sitelookup {
namespace {

using ids::utils::Log;
using Json = nlohmann::ordered_json;

// Counts the first request too. With a pause after each failure, a fully failed lookup pauses 5 x
// 5 = 25 seconds unless the pause is cut short.
constexpr int kAttempts = 5;
constexpr std::chrono::seconds kRetryPause{5};
// Bytes of a refused site id that its warning quotes.
constexpr size_t kQuotedSiteIdBytes = 64;

// Text that is missing or null stays empty. Only site_id is used later, but a wrong type in any of
// the four fields still makes the whole list unreadable.
struct siteInfo {
  std::string site_id;
  std::string name;
  std::string status;
  std::string type;
};

struct siteResponse {
  std::optional<std::vector<siteInfo>> sites_info;  // nullopt: missing or null
};

// The field that a member name selects: an exact match first, else a match that ignores case.
template <size_t N>
std::optional<size_t> FieldIndex(std::string_view key,
                                 const std::array<std::string_view, N>& names) {
  // All names are tried exactly before case is ignored, so an exact match is not lost to an
  // earlier name that differs only in case.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(names[i], key)) return i;
  }
  return std::nullopt;
}

// Text members take text; null leaves them as they are.
bool ReadText(const Json& value, std::string& out) {
  // A later null therefore keeps an earlier value: {"site_id":"a","Site_Id":null} gives "a".
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool ReadSite(const Json& value, siteInfo& site) {
  // A null site keeps its place in the list with empty fields, so as the first entry it leads to
  // an empty id and not to the next site.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  static constexpr std::array<std::string_view, 4> kNames = {"site_id", "name", "status", "type"};
  // Must stay in the order of kNames, because the index found there selects the pointer here.
  std::array<std::string*, 4> fields = {&site.site_id, &site.name, &site.status, &site.type};
  // Members in document order, so the last of several that select one field wins.
  for (const auto& [key, member] : value.items()) {
    auto index = FieldIndex(key, kNames);
    if (index.has_value() && !ReadText(member, *fields[*index])) return false;
  }
  return true;
}

// Reads a site list; nullopt when the text is not one (bad JSON, or a member of the wrong type).
std::optional<siteResponse> parseSiteResponse(std::string_view text) {
  // The JSON library takes a NUL byte as the end of its input, so text behind one would pass
  // unread.
  if (JsonHoldsNul(text)) return std::nullopt;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  siteResponse response;
  // A null document counts as a readable answer without a list, which gives a different error from
  // bad JSON.
  if (doc.is_null()) return response;
  if (!doc.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kNames = {"sites_info"};
  for (const auto& [key, member] : doc.items()) {
    if (!FieldIndex(key, kNames).has_value()) continue;
    if (member.is_null()) {
      // Unlike null text in a site, a null list discards a list read from an earlier member of the
      // same name.
      response.sites_info.reset();
      continue;
    }
    if (!member.is_array()) return std::nullopt;
    // Filled apart from the response, so a repeated member replaces the earlier list as a whole
    // instead of adding to it.
    std::vector<siteInfo> sites(member.size());
    for (size_t i = 0; i < member.size(); ++i) {
      if (!ReadSite(member[i], sites[i])) return std::nullopt;
    }
    response.sites_info = std::move(sites);
  }
  return response;
}

Result<TlsConfig> getTlsConfig(const LookupInputs& inputs) {
  auto config = tlsutils::NewTlsConfig(inputs.key_file, inputs.cert_file, inputs.truststore_file);
  if (!config.ok()) Log().Error("Failure in setting tls config for siteLookup.");
  return config;
}

}  // namespace

namespace {

std::string lookupDefaultSiteId(const LookupInputs& inputs, const Pause& pause) {
  const std::string base_url = utils::GoFormat("https://%s:%s%s", inputs.service_name,
                                               inputs.service_port, inputs.base_path);
  Log().Info("Getting default site ID with base url: %s", base_url);

  // Loaded before any request: missing or unusable files end the lookup at once, without attempts
  // or pauses.
  auto tls = getTlsConfig(inputs);
  if (!tls.ok()) {
    Log().Error("Failed to get tls config. err:%v", tls.error());
    return std::string(kUnknownSite);
  }

  restclient::RestClient client = restclient::NewInClusterRestClient(
      {restclient::WithRoleName(inputs.role_name), restclient::WithBaseUrl(base_url),
       restclient::WithTlsConfig(std::move(tls.value()))});
  // Holds the latest attempt. It is set whenever the loop runs, so reading it afterwards relies on
  // kAttempts being at least 1.
  std::optional<Result<restclient::Response>> last;
  for (int n = kAttempts; n > 0; --n) {
    last = client.Get("sites");
    // Any other status is a failed attempt, including other 2xx codes.
    if (last->ok() && (*last)->status_code == 200) break;
    // An answer with a wrong status carries no transport error, so the warning then shows an empty
    // error, and the status is logged only after the last attempt.
    const Status err = last->ok() ? Status::Ok() : Status(last->error());
    // The number includes the attempt that just failed, so it runs from 5 down to 1.
    Log().Warn("Error in getting default siteId. Remained attempt:%v, err:%v", n, err);
    pause(kRetryPause);
  }

  if (!last->ok()) {
    Log().Error("Request failed with error: %v", last->error());
    return std::string(kUnknownSite);
  }
  const restclient::Response& resp = last->value();
  if (resp.status_code != 200) {
    Log().Error("Request failed with status code: %d", resp.status_code);
    return std::string(kUnknownSite);
  }
  // From here on nothing is retried: a 200 answer with an unusable body or id fails the lookup
  // directly.
  Result<std::string> site_id = DefaultSiteIdFromBody(resp.BodyText());
  if (!site_id.ok()) {
    Log().Error("%v. Body: %v", site_id.error(), resp.body);
    return std::string(kUnknownSite);
  }
  if (Status form = CheckSiteId(*site_id); !form.ok()) {
    // The id comes from outside, so it is quoted with escapes and cut to its first bytes; the dots
    // mark a cut.
    const std::string_view id(*site_id);
    Log().Warn("Default site ID refused, %v: %q%s", form, id.substr(0, kQuotedSiteIdBytes),
               id.size() > kQuotedSiteIdBytes ? "..." : "");
    return std::string(kUnknownSite);
  }
  Log().Info("Successfully retrieve default site ID: %v", *site_id);
  return std::move(site_id).value();
}

}  // namespace

Status CheckSiteId(std::string_view id) {
  if (id.empty()) return Error{"empty"};
  // Bytes count, not characters: 64 four-byte characters fill the limit exactly.
  if (id.size() > kMaxSiteIdBytes) {
    return Error{std::to_string(id.size()) + " bytes, more than " +
                 std::to_string(kMaxSiteIdBytes)};
  }
  for (size_t i = 0; i < id.size();) {
    const Utf8Rune rune = DecodeRune(id.substr(i));
    if (rune.size == 0) return Error{"no UTF-8 at byte " + std::to_string(i)};
    // Tested on the decoded character, because a byte such as 0x85 is also an ordinary
    // continuation byte, as in U+00C5 (c3 85). The ranges are C0, then DEL together with C1.
    if (rune.rune < 0x20 || (rune.rune >= 0x7f && rune.rune <= 0x9f)) {
      return Error{"control character at byte " + std::to_string(i)};
    }
    i += rune.size;
  }
  return Status::Ok();
}

Result<std::string> DefaultSiteIdFromBody(std::string_view body) {
  // Runs on the raw text, ahead of parsing, and has its own error text so that the log tells depth
  // from bad syntax.
  if (JsonNestsDeeper(body)) {
    return Error{"Failed to parse site response json: nested deeper than " +
                 std::to_string(kMaxJsonDepth) + " levels"};
  }
  auto parsed = parseSiteResponse(body);
  if (!parsed.has_value()) return Error{"Failed to parse site response json"};
  // A missing list, a null list and an empty list share one error.
  if (!parsed->sites_info.has_value() || parsed->sites_info->empty()) {
    return Error{"Could not find any site info"};
  }
  // Only the first site matters; an empty id is returned as it is and left to CheckSiteId, even if
  // a later site has one.
  return std::move(parsed->sites_info->front().site_id);
}

std::string GetDefaultSiteId(const LookupInputs& inputs, const Pause& pause) {
  std::string site = lookupDefaultSiteId(inputs, pause);
  // Counts once per call, however many attempts it took. The outcome is read from the returned
  // text, so a new failure path must return kUnknownSite to be counted as failed.
  auto& lookups = metrics::Service().siteLookups;
  (site == kUnknownSite ? lookups.failed : lookups.ok).Inc();
  return site;
}

}  // namespace ids::sitelookup
