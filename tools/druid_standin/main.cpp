// druid-standin: answers Druid groupBy queries over a compute inventory file, for running the
// service locally without a Druid cluster.
//
//   druid-standin --inventory FILE --port N [--cert FILE --key FILE] [--host 127.0.0.1]
//
// Plain HTTP without --cert. Serves until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "testsupport/druid_standin.h"

namespace {

constexpr std::string_view kUsage =
    "usage: druid-standin --inventory FILE --port N [--cert FILE --key FILE] [--host ADDRESS]\n";

int UsageError(std::string_view problem) {
  std::fprintf(stderr, "druid-standin: %.*s\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags = {{"--host", "127.0.0.1"}, {"--port", "0"}};
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (name != "--inventory" && name != "--port" && name != "--cert" && name != "--key" &&
        name != "--host") {
      return UsageError("unknown option " + name);
    }
    if (i + 1 == argc) return UsageError(name + " needs a value");
    flags[name] = argv[++i];
  }
  if (!flags.contains("--inventory")) return UsageError("--inventory is required");
  if (flags.contains("--cert") != flags.contains("--key")) {
    return UsageError("--cert and --key go together");
  }
  const std::string& port_text = flags["--port"];
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return UsageError("--port must be a number from 0 to 65535");
  }

  auto rows = ids::testsupport::LoadInventoryFile(flags["--inventory"]);
  if (!rows.ok()) {
    std::fprintf(stderr, "druid-standin: %s\n", rows.error().message.c_str());
    return 1;
  }
  std::optional<ids::testsupport::ServerTls> tls;
  if (flags.contains("--cert")) {
    tls = ids::testsupport::ServerTls{
        .cert_file = flags["--cert"], .key_file = flags["--key"], .client_ca_file = ""};
  }

  // Blocked before the server threads start, so that they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto standin = ids::testsupport::DruidStandin::Start(std::move(*rows), std::move(tls), port,
                                                       flags["--host"]);
  if (!standin.ok()) {
    std::fprintf(stderr, "druid-standin: %s\n", standin.error().message.c_str());
    return 1;
  }
  std::printf("druid stand-in listening on %s\n", (*standin)->BaseUrl().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*standin)->Stop();
  std::printf("druid stand-in stopped after %zu queries\n", (*standin)->Queries().size());
  return 0;
}
