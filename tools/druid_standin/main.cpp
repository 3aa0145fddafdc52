// druid-standin: answers Druid groupBy queries over a compute inventory file, for running the
// service locally without a Druid cluster.
//
//   druid-standin --inventory FILE --port N [--cert FILE --key FILE] [--host 127.0.0.1]
//                 [--latency-ms N]
//
// Plain HTTP without --cert. --latency-ms delays every answer, to model the pace of a real Druid
// in benchmarks. Serves until SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "testsupport/druid_standin.h"
#include "tools/cli/command_line.h"

int main(int argc, char** argv) {
  CLI::App app{"Answers Druid groupBy queries over a compute inventory file.", "druid-standin"};
  ids::cli::ApplyConventions(app);
  std::string inventory;
  uint16_t port = 0;
  std::string cert;
  std::string key;
  std::string host = "127.0.0.1";
  uint32_t latency_ms = 0;
  app.add_option("--inventory", inventory, "the compute inventory (JSON)")
      ->type_name("FILE")
      ->required();
  ids::cli::AddNumber(app, "--port", port, "port to listen on (0: a free one)")->type_name("N");
  CLI::Option* cert_option =
      app.add_option("--cert", cert, "server certificate (PEM); plain HTTP without it")
          ->type_name("FILE");
  CLI::Option* key_option =
      app.add_option("--key", key, "its private key (PEM)")->type_name("FILE")->needs(cert_option);
  cert_option->needs(key_option);
  app.add_option("--host", host, "address to listen on")->type_name("ADDRESS");
  ids::cli::AddNumber(app, "--latency-ms", latency_ms, "delay of every answer, in milliseconds")
      ->type_name("N");
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;

  auto rows = ids::testsupport::LoadInventoryFile(inventory);
  if (!rows.ok()) {
    std::fprintf(stderr, "druid-standin: %s\n", rows.error().message.c_str());
    return 1;
  }
  std::optional<ids::testsupport::ServerTls> tls;
  if (cert_option->count() > 0) {
    tls = ids::testsupport::ServerTls{.cert_file = cert, .key_file = key, .client_ca_file = ""};
  }

  // Blocked before the server threads start, so that they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto standin =
      ids::testsupport::DruidStandin::Start(std::move(*rows), std::move(tls), port, host);
  if (!standin.ok()) {
    std::fprintf(stderr, "druid-standin: %s\n", standin.error().message.c_str());
    return 1;
  }
  (*standin)->SetLatency(std::chrono::milliseconds(latency_ms));
  std::printf("druid stand-in listening on %s, latency %u ms\n", (*standin)->BaseUrl().c_str(),
              latency_ms);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*standin)->Stop();
  std::printf("druid stand-in stopped after %zu queries\n", (*standin)->Queries().size());
  return 0;
}
