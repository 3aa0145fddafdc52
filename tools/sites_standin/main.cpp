// sites-standin: the in-cluster sites service for running the service locally. Answers
// GET <base path>/sites over HTTPS with the list of sites, demanding a client certificate when
// --client-ca is given; 404 for everything else. Optionally also serves an instance-metadata
// availability zone over plain HTTP (--zone, --zone-port).
//
// Serves until SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/http_server.h"

namespace {

using ids::testsupport::HttpRequest;
using ids::testsupport::HttpResponse;
using ids::testsupport::HttpServer;
using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: sites-standin --cert FILE --key FILE [options]\n"
    "  --client-ca FILE   demand client certificates issued by these CAs\n"
    "  --port N           port of the sites service (0: a free one)\n"
    "  --host ADDRESS     address to listen on (127.0.0.1)\n"
    "  --base-path PATH   the list is served at PATH/sites (/api/v1)\n"
    "  --site-id ID       a site of the list; repeatable, in order\n"
    "  --sites-file FILE  the sites as a JSON array of site objects, or a whole answer\n"
    "                     {\"sites_info\":[...]}\n"
    "  --zone NAME --zone-port N   also answer GET\n"
    "                     /latest/meta-data/placement/availability-zone over plain HTTP\n";

constexpr std::string_view kZonePath = "/latest/meta-data/placement/availability-zone";

const std::set<std::string, std::less<>> kValueFlags = {"--cert",       "--key",  "--client-ca",
                                                        "--port",       "--host", "--base-path",
                                                        "--sites-file", "--zone", "--zone-port"};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "sites-standin: %s\n%.*s", problem.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

int Fail(const std::string& problem) {
  std::fprintf(stderr, "sites-standin: %s\n", problem.c_str());
  return 1;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The answer: from the file when given, else one site object per --site-id.
std::optional<json> SitesAnswer(const std::string& file, const std::vector<std::string>& ids,
                                std::string& problem) {
  json answer;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      problem = "cannot read " + file;
      return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    json sites = json::parse(text.str(), nullptr, false);
    if (sites.is_array()) {
      answer = {{"sites_info", std::move(sites)}};
    } else if (sites.is_object() && sites.contains("sites_info")) {
      answer = std::move(sites);
    } else {
      problem = file + " holds neither a JSON array of sites nor an object with sites_info";
      return std::nullopt;
    }
  } else {
    answer = {{"sites_info", json::array()}};
    for (size_t i = 0; i < ids.size(); ++i) {
      answer["sites_info"].push_back({{"site_id", ids[i]},
                                      {"name", "demo-site-" + std::to_string(i + 1)},
                                      {"status", "ACTIVE"},
                                      {"type", "ON_PREM"}});
    }
  }
  return answer;
}

void PrintRequest(const char* who, const HttpRequest& request, int status) {
  std::printf("%s: %s %s -> %d\n", who, request.method.c_str(), request.target.c_str(), status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> flags = {
      {"--host", "127.0.0.1"}, {"--port", "0"}, {"--base-path", "/api/v1"}};
  std::vector<std::string> site_ids;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (name != "--site-id" && !kValueFlags.contains(name)) {
      return UsageError("unknown option " + name);
    }
    if (i + 1 == argc) return UsageError(name + " needs a value");
    if (name == "--site-id") {
      site_ids.emplace_back(argv[++i]);
    } else {
      flags[name] = argv[++i];
    }
  }
  if (!flags.contains("--cert") || !flags.contains("--key")) {
    return UsageError("--cert and --key are required");
  }
  if (flags.contains("--sites-file") == !site_ids.empty()) {
    return UsageError("give either --site-id (one or more) or --sites-file");
  }
  if (flags.contains("--zone") != flags.contains("--zone-port")) {
    return UsageError("--zone and --zone-port go together");
  }
  const auto port = ParsePort(flags["--port"]);
  if (!port) return UsageError("--port must be a number from 0 to 65535");

  std::string problem;
  const auto answer =
      SitesAnswer(flags.contains("--sites-file") ? flags["--sites-file"] : "", site_ids, problem);
  if (!answer) return Fail(problem);
  const std::string body = answer->dump();
  std::string base = flags["--base-path"];
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string sites_path = base + "/sites";

  // Blocked before the server threads start, so that they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::atomic<uint64_t> answered{0};
  auto sites = HttpServer::Start(
      [&](const HttpRequest& request) {
        ++answered;
        HttpResponse response = request.method == "GET" && request.path == sites_path
                                    ? HttpResponse::Json(200, body)
                                    : HttpResponse::Json(404, R"({"error":"not found"})");
        PrintRequest("sites stand-in", request, response.status);
        return response;
      },
      ids::testsupport::ServerTls{.cert_file = flags["--cert"],
                                  .key_file = flags["--key"],
                                  .client_ca_file = flags["--client-ca"]},
      *port, flags["--host"]);
  if (!sites.ok()) return Fail(sites.error().message);
  std::printf("sites stand-in listening on %s%s (%zu sites, client certificate %s)\n",
              (*sites)->BaseUrl().c_str(), sites_path.c_str(), answer->at("sites_info").size(),
              flags["--client-ca"].empty() ? "not required" : "required");

  std::unique_ptr<HttpServer> zone_server;
  if (flags.contains("--zone")) {
    const auto zone_port = ParsePort(flags["--zone-port"]);
    if (!zone_port) return UsageError("--zone-port must be a number from 0 to 65535");
    const std::string zone = flags["--zone"];
    auto zone_started = HttpServer::Start(
        [zone](const HttpRequest& request) {
          HttpResponse response;
          response.headers.emplace_back("Content-Type", "text/plain");
          if (request.method == "GET" && request.path == kZonePath) {
            response.body = zone;
          } else {
            response.status = 404;
            response.body = "Not Found";
          }
          PrintRequest("zone stand-in", request, response.status);
          return response;
        },
        std::nullopt, *zone_port, flags["--host"]);
    if (!zone_started.ok()) return Fail(zone_started.error().message);
    zone_server = std::move(*zone_started);
    std::printf("availability-zone stand-in listening on %s%s (zone %s)\n",
                zone_server->BaseUrl().c_str(), std::string(kZonePath).c_str(), zone.c_str());
  }
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (zone_server) zone_server->Stop();
  (*sites)->Stop();
  std::printf("sites stand-in stopped after %llu requests\n",
              static_cast<unsigned long long>(answered.load()));
  return 0;
}
