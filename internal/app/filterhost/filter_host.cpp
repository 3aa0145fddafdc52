/*
 * Builds a host filter from a JSON file and answers whether an identifier passes it. The file is
 * read whole and decoded, then logged and wrapped in a FilterHost, so a failure at any step gives
 * an Error and no half-filled filter.
 */
#include "internal/app/filterhost/filter_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text/json_depth.h"
#include "internal/utils/logger.h"

namespace ids::filterhost {
namespace {

Result<std::vector<std::string>> DecodeHostList(const std::string& content) {
  // Checked before parsing: the JSON parser takes a NUL byte for the end of its input, so text
  // after it would go unnoticed.
  if (JsonHoldsNul(content)) return Error{"invalid JSON in host filter file: a NUL byte"};
  const nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"invalid JSON in host filter file"};
  std::vector<std::string> hosts;
  // `null` counts as an empty list, which makes Filter accept every identifier.
  if (doc.is_null()) return hosts;
  if (!doc.is_array()) {
    return Error{std::string("cannot decode ") + doc.type_name() + " into a list of host ids"};
  }
  hosts.reserve(doc.size());
  // One entry that is not a string fails the whole file.
  for (const auto& entry : doc) {
    if (!entry.is_string()) {
      return Error{std::string("cannot decode ") + entry.type_name() + " into a host id"};
    }
    hosts.push_back(entry.get<std::string>());
  }
  return hosts;
}

}  // namespace

bool FilterHost::Filter(std::string_view tn_uuid) const {
  // Compares byte for byte, so case and blanks count.
  return hostList.empty() || std::find(hostList.begin(), hostList.end(), tn_uuid) != hostList.end();
}

Result<FilterHost> NewFilterHostFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error{"read " + path + ": " + std::strerror(errno)};

  auto hosts = DecodeHostList(content.str());
  if (!hosts.ok()) return hosts.error();
  utils::Log().Info("Filtering hosts %s from file %v", hosts.value(), path);
  return FilterHost(std::move(hosts).value());
}

}  // namespace ids::filterhost
