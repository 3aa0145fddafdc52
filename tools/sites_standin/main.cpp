// sites-standin: the in-cluster sites service for running the service locally. Answers
// GET <base path>/sites over HTTPS with the list of sites, demanding a client certificate when
// --client-ca is given; 404 for everything else. Optionally also serves an instance-metadata
// availability zone over plain HTTP (--zone, --zone-port).
//
// Serves until SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/http_server.h"
#include "tools/cli/command_line.h"

namespace {

using ids::testsupport::HttpRequest;
using ids::testsupport::HttpResponse;
using ids::testsupport::HttpServer;
using nlohmann::json;

// Fixed, whatever --base-path says. The zone handler compares it with the request path as it
// stands, but printf needs a null-terminated string, which a string_view doesn't promise, hence
// the std::string copy in the startup message.
constexpr std::string_view kZonePath = "/latest/meta-data/placement/availability-zone";

// Returns the exit status as well as printing, so that main can end with return Fail(...). Bad
// options don't come through here: they end with the status that Parse gives.
int Fail(const std::string& problem) {
  std::fprintf(stderr, "sites-standin: %s\n", problem.c_str());
  return 1;
}

// The answer: from the file when given, else one site object per --site-id.
std::optional<json> SitesAnswer(const std::string& file, const std::vector<std::string>& ids,
                                std::string& problem) {
  // Both sources end in the same shape, an object with a sites_info member, which main relies on
  // when it counts the sites. On failure the reason is left in problem and the result is empty.
  json answer;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      problem = "cannot read " + file;
      return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value that is neither array nor
    // object, so bad JSON ends in the same message as JSON of the wrong shape.
    json sites = json::parse(text.str(), nullptr, false);
    if (sites.is_array()) {
      // A bare array is wrapped: [{"site_id":"a"}] becomes {"sites_info":[{"site_id":"a"}]}. The
      // inner braces matter, since nlohmann turns a list of string-keyed pairs into an object.
      answer = {{"sites_info", std::move(sites)}};
    } else if (sites.is_object() && sites.contains("sites_info")) {
      // A whole answer is kept as it is, including any other members beside sites_info.
      answer = std::move(sites);
    } else {
      problem = file + " holds neither a JSON array of sites nor an object with sites_info";
      return std::nullopt;
    }
  } else {
    answer = {{"sites_info", json::array()}};
    for (size_t i = 0; i < ids.size(); ++i) {
      // Names count from 1 in the order of the options: --site-id a --site-id b gives a the name
      // demo-site-1 and b the name demo-site-2.
      answer["sites_info"].push_back({{"site_id", ids[i]},
                                      {"name", "demo-site-" + std::to_string(i + 1)},
                                      {"status", "ACTIVE"},
                                      {"type", "ON_PREM"}});
    }
  }
  return answer;
}

// Called from the handlers of both servers, with who telling their lines apart. The flush after
// each line makes requests show up at once even when stdout is a pipe or a file.
void PrintRequest(const char* who, const HttpRequest& request, int status) {
  std::printf("%s: %s %s -> %d\n", who, request.method.c_str(), request.target.c_str(), status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The in-cluster sites service (and the instance-metadata zone) for local runs.",
               "sites-standin"};
  ids::cli::ApplyConventions(app);
  std::string cert;
  std::string key;
  std::string client_ca;
  uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::string base_path = "/api/v1";
  std::vector<std::string> site_ids;
  std::string sites_file;
  std::string zone;
  uint16_t zone_port = 0;
  app.add_option("--cert", cert, "server certificate (PEM)")->type_name("FILE")->required();
  app.add_option("--key", key, "its private key (PEM)")->type_name("FILE")->required();
  app.add_option("--client-ca", client_ca, "demand client certificates issued by these CAs")
      ->type_name("FILE");
  ids::cli::AddNumber(app, "--port", port, "port of the sites service (0: a free one)")
      ->type_name("N");
  app.add_option("--host", host, "address to listen on")->type_name("ADDRESS");
  app.add_option("--base-path", base_path, "the list is served at PATH/sites")->type_name("PATH");
  // One of the two sources of the list, as a group that demands exactly one of them.
  CLI::Option_group* list = app.add_option_group("site list", "give exactly one of these");
  // TakeAll keeps every repetition, and without extra arguments each --site-id takes a single
  // value, so a stray word after it isn't taken for another site.
  list->add_option("--site-id", site_ids, "a site of the list; repeatable, in order")
      ->type_name("ID")
      ->default_str("")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  list->add_option("--sites-file", sites_file,
                   "the sites as a JSON array of site objects, or a whole answer "
                   "{\"sites_info\":[...]}")
      ->type_name("FILE");
  // Counts options, not values: several --site-id still count as one, while --site-id together
  // with --sites-file is refused.
  list->require_option(1);
  CLI::Option* zone_option =
      app.add_option("--zone", zone,
                     "also answer GET /latest/meta-data/placement/availability-zone over plain "
                     "HTTP with NAME")
          ->type_name("NAME");
  CLI::Option* zone_port_option =
      ids::cli::AddNumber(app, "--zone-port", zone_port, "port of the zone answer")
          ->type_name("N")
          ->needs(zone_option);
  // With the needs on --zone-port this makes the pair mutual: giving either one alone is an error.
  zone_option->needs(zone_port_option);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;

  std::string problem;
  const auto answer = SitesAnswer(sites_file, site_ids, problem);
  if (!answer) return Fail(problem);
  // Serialized once before the server starts. Each successful answer sends the same text, and
  // later edits to the sites file have no effect until a restart.
  const std::string body = answer->dump();
  // Trailing slashes go, so that the join gives a single one: /api/v1/ becomes /api/v1/sites, and
  // / becomes /sites.
  std::string base = base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string sites_path = base + "/sites";

  // Blocked before the server threads start, so that they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Atomic because the handler increments it on server threads while main reads it at the end. It
  // counts requests to the sites service, 404 answers included, but not those for the zone.
  std::atomic<uint64_t> answered{0};
  // The handler holds body, sites_path and answered by reference. They are declared before the
  // server, so they are destroyed after it; keep that order.
  auto sites = HttpServer::Start(
      [&](const HttpRequest& request) {
        ++answered;
        HttpResponse response = request.method == "GET" && request.path == sites_path
                                    ? HttpResponse::Json(200, body)
                                    : HttpResponse::Json(404, R"({"error":"not found"})");
        PrintRequest("sites stand-in", request, response.status);
        return response;
      },
      ids::testsupport::ServerTls{.cert_file = cert, .key_file = key, .client_ca_file = client_ca},
      port, host);
  if (!sites.ok()) return Fail(sites.error().message);
  std::printf("sites stand-in listening on %s%s (%zu sites, client certificate %s)\n",
              (*sites)->BaseUrl().c_str(), sites_path.c_str(), answer->at("sites_info").size(),
              client_ca.empty() ? "not required" : "required");

  // Stays null without --zone, which is why the shutdown tests it before calling Stop.
  std::unique_ptr<HttpServer> zone_server;
  if (zone_option->count() > 0) {
    // No TLS settings are passed, so this server speaks plain HTTP even though the sites service
    // uses a certificate. It shares the --host address but has its own port.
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
        std::nullopt, zone_port, host);
    if (!zone_started.ok()) return Fail(zone_started.error().message);
    zone_server = std::move(*zone_started);
    std::printf("availability-zone stand-in listening on %s%s (zone %s)\n",
                zone_server->BaseUrl().c_str(), std::string(kZonePath).c_str(), zone.c_str());
  }
  // Pushes out the startup lines before main blocks, so that a script reading them through a pipe
  // can tell that the servers are listening.
  std::fflush(stdout);

  int signal_number = 0;
  // A signal that arrived during startup is still pending because of the mask, so it is taken here
  // at once and not lost.
  sigwait(&stop_signals, &signal_number);
  if (zone_server) zone_server->Stop();
  (*sites)->Stop();
  std::printf("sites stand-in stopped after %llu requests\n",
              static_cast<unsigned long long>(answered.load()));
  return 0;
}
