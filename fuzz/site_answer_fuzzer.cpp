// The sites service's answer: the body of a 200 reply, trimmed as the REST client trims it, read
// as a site list by DefaultSiteIdFromBody. The outcome is compared with a model that reads the
// body with nlohmann::json by the documented rules: an object whose "sites_info" member (any
// case; the last such member counts, null clears) is an array of site objects or nulls, each
// member that names a site field (any case) holding text or null; the site is the "site_id" of
// the first element. Anything else is no site list; a list without sites gives no site.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/rest_client/rest_client.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/json_model.h"
#include "internal/service/sitelookup/site_lookup.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxJsonDepth = 64;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class Outcome { kSite, kNotAList, kNoSite };

struct Expected {
  Outcome outcome;
  std::string site;
};

// The "site_id" of one element of the list, or none when the element is no site object.
std::optional<std::string> SiteIdOf(const Json& element) {
  std::string site_id;
  if (element.is_null()) return site_id;
  if (!element.is_object()) return std::nullopt;
  for (const auto& [key, member] : element.items()) {
    bool field = false;
    for (std::string_view name : {"site_id", "name", "status", "type"}) {
      field = field || SameName(key, name);
    }
    if (!field || member.is_null()) continue;
    if (!member.is_string()) return std::nullopt;
    if (SameName(key, "site_id")) site_id = member.get<std::string>();
  }
  return site_id;
}

Expected Model(std::string_view text) {
  const std::optional<Json> doc = ids::fuzz::ParseWithin<Json>(text, kMaxJsonDepth);
  if (!doc) return {Outcome::kNotAList, ""};
  if (doc->is_null()) return {Outcome::kNoSite, ""};
  if (!doc->is_object()) return {Outcome::kNotAList, ""};
  std::optional<std::vector<std::string>> sites;
  for (const auto& [key, member] : doc->items()) {
    if (!SameName(key, "sites_info")) continue;
    if (member.is_null()) {
      sites.reset();
      continue;
    }
    if (!member.is_array()) return {Outcome::kNotAList, ""};
    sites.emplace();
    for (const Json& element : member) {
      std::optional<std::string> id = SiteIdOf(element);
      if (!id) return {Outcome::kNotAList, ""};
      sites->push_back(std::move(*id));
    }
  }
  if (!sites || sites->empty()) return {Outcome::kNoSite, ""};
  return {Outcome::kSite, sites->front()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  ids::restclient::Response response;
  response.status_code = 200;
  response.body.assign(data, data + size);
  const std::string text = response.BodyText();
  const ids::Result<std::string> site = ids::sitelookup::DefaultSiteIdFromBody(text);
  const Expected want = Model(text);
  switch (want.outcome) {
    case Outcome::kSite:
      FUZZ_CHECK(site.ok(), site.error().message);
      FUZZ_CHECK(*site == want.site, "site '" + *site + "', want '" + want.site + "'");
      // JSON strings decode to well-formed UTF-8 only.
      FUZZ_CHECK(ids::fuzz::ValidUtf8(*site), *site);
      break;
    case Outcome::kNotAList:
      FUZZ_CHECK(!site.ok(), "no site list, yet site '" + *site + "'");
      FUZZ_CHECK(site.error().message.starts_with("Failed to parse site response json"),
                 site.error().message);
      break;
    case Outcome::kNoSite:
      FUZZ_CHECK(!site.ok(), "no site listed, yet site '" + *site + "'");
      FUZZ_CHECK(site.error().message == "Could not find any site info", site.error().message);
      break;
  }
  return 0;
}
