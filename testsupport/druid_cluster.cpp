/*
 * Drives a local Druid through a shell script and queries it over HTTP. Starting, loading and
 * ingestion each build a command line for Run, which turns a failed exit into an error carrying
 * the script's output. Ensure must come first, since it supplies the addresses and the CA that the
 * other steps and the tests use. Sql bypasses the script and posts to the plain HTTP address with
 * libcurl.
 */
#include "testsupport/druid_cluster.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "common/curl/easy_handle.h"
#include "testsupport/temp_dir.h"

namespace ids::testsupport {
namespace {

// Runs a druid.sh command and gives back what it printed on standard output; its progress goes to
// our standard error.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// popen hands the command to a shell, so callers must quote each argument that is data. Only
// standard output is collected, which keeps progress messages out of the text that StartCluster
// parses.
Result<std::string> Run(const std::string& arguments) {
  const std::string command = "'" IDS_DRUID_SCRIPT "' " + arguments;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return Error{"cannot run " + command};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  // pclose waits for the script to end, so when Run returns the command is complete.
  const int status = pclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number shown is the raw wait status, not the exit code: on Linux, exit code 1 appears as
    // 256.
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
    // Splits at the first '=', so a value may contain more of them. Lines without one are passed
    // over.
    if (auto eq = line.find('='); eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  for (const char* key : {"IDS_DRUID_URL", "IDS_DRUID_CA", "IDS_DRUID_PLAIN_URL"}) {
    // operator[] makes an empty entry for a missing key, so a variable that was not printed and
    // one printed empty fail alike.
    if (vars[key].empty()) return Error{std::string("druid.sh printed no ") + key + ": " + *text};
  }
  return DruidCluster{.url = vars["IDS_DRUID_URL"],
                      .ca = vars["IDS_DRUID_CA"],
                      .plain_url = vars["IDS_DRUID_PLAIN_URL"]};
}

}  // namespace

const Result<DruidCluster>& DruidCluster::Ensure() {
  // A local static is initialised once, even with several threads calling. A failed start is kept
  // as well, so later tests report the same error at once instead of trying again.
  static const Result<DruidCluster> cluster = StartCluster();
  return cluster;
}

std::string InventoryJson(const std::vector<InventoryRow>& rows) {
  auto out = nlohmann::json::array();
  for (const InventoryRow& r : rows) {
    // A braced list made up of pairs that begin with a string becomes a JSON object, so each row
    // is one object in the array. With no rows the result is an empty array.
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
  // Has to stay in scope until Run returns, because the script reads the file from this directory.
  TempDir dir;
  const std::string file = dir.Write("inventory.json", InventoryJson(rows));
  auto loaded = Run("load " + Quoted(file));
  if (!loaded.ok()) return loaded.error();
  return Status::Ok();
}

Status DruidCluster::Ingest(const std::string& datasource, const KafkaSource& source) const {
  std::string arguments = "ingest " + Quoted(source.topic) + " --datasource " + Quoted(datasource) +
                          " --bootstrap " + Quoted(source.bootstrap);
  if (source.tls) {
    // The three paths follow --tls in a fixed order: key, certificate, CA.
    arguments += " --tls " + Quoted(source.tls->key) + " " + Quoted(source.tls->cert) + " " +
                 Quoted(source.tls->ca);
  }
  auto submitted = Run(arguments);
  if (!submitted.ok()) return submitted.error();
  return Status::Ok();
}

Status DruidCluster::StopIngest(const std::string& datasource) const {
  auto stopped = Run("ingest-stop " + Quoted(datasource));
  if (!stopped.ok()) return stopped.error();
  return Status::Ok();
}

Result<nlohmann::json> DruidCluster::Sql(const std::string& query) const {
  // Needs no CA because the request goes to plain_url. The body limit is 64 MiB.
  auto easy = curl::EasyHandle::New({.headers = {"Content-Type: application/json"},
                                     .timeout = std::chrono::seconds(30),
                                     .ca_pem = std::nullopt,
                                     .max_body_bytes = size_t{64} << 20});
  if (!easy.ok()) return easy.error();
  CURL* c = (*easy)->get();
  const std::string endpoint = plain_url + "/druid/v2/sql";
  // libcurl does not copy POSTFIELDS data, so this string must live until Perform has returned.
  const std::string body = nlohmann::json{{"query", query}}.dump();
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // "*" turns proxies off for every host, so proxy variables in the test's environment cannot
  // divert a request meant for loopback.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = (*easy)->Perform();
  if (rc != CURLE_OK) return Error{"POST " + endpoint + ": " + (*easy)->ErrorText(rc)};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With exceptions off, text that is not JSON gives a discarded value. It is neither object nor
  // array, so the checks below handle it without a separate case.
  nlohmann::json answer = nlohmann::json::parse((*easy)->body(), nullptr, false);
  // Checked before the shape of the answer, so that Druid's own message is reported when there is
  // one, and otherwise the first 500 bytes of the body.
  if (status != 200) {
    const std::string message = answer.is_object() && answer.contains("errorMessage")
                                    ? answer["errorMessage"].dump()
                                    : (*easy)->body().substr(0, 500);
    return Error{"HTTP " + std::to_string(status) + " for " + query + ": " + message};
  }
  if (!answer.is_array()) return Error{"not a JSON array of rows: " + (*easy)->body()};
  return answer;
}

}  // namespace ids::testsupport
