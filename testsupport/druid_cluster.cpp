#include "testsupport/druid_cluster.h"

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace ids::testsupport {
namespace {

// Runs a druid.sh command and gives back what it printed on standard output; its progress goes to
// our standard error.
Result<std::string> Run(const std::string& arguments) {
  const std::string command = "'" IDS_DRUID_SCRIPT "' " + arguments;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return Error{"cannot run " + command};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = pclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{command + " failed (status " + std::to_string(status) + "): " + text};
  }
  return text;
}

Result<DruidCluster> StartCluster() {
  auto text = Run("start");
  if (!text.ok()) return text.error();
  std::map<std::string, std::string> vars;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  for (const char* key : {"IDS_DRUID_URL", "IDS_DRUID_CA"}) {
    if (vars[key].empty()) return Error{std::string("druid.sh printed no ") + key + ": " + *text};
  }
  return DruidCluster{.url = vars["IDS_DRUID_URL"], .ca = vars["IDS_DRUID_CA"]};
}

}  // namespace

const Result<DruidCluster>& DruidCluster::Ensure() {
  static const Result<DruidCluster> cluster = StartCluster();
  return cluster;
}

std::string InventoryJson(const std::vector<InventoryRow>& rows) {
  auto out = nlohmann::json::array();
  for (const InventoryRow& r : rows) {
    out.push_back({{"__time", r.time},
                   {"mp_uuid", r.mp_uuid},
                   {"site_id", r.site_id},
                   {"config_type", r.config_type},
                   {"ip_addresses", r.ip_addresses},
                   {"latest_last_modified_time", r.latest_last_modified_time}});
  }
  return out.dump(1);
}

Status DruidCluster::Load(const std::vector<InventoryRow>& rows) const {
  TempDir dir;
  const std::string file = dir.Write("inventory.json", InventoryJson(rows));
  auto loaded = Run("load '" + file + "'");
  if (!loaded.ok()) return loaded.error();
  return Status::Ok();
}

}  // namespace ids::testsupport
