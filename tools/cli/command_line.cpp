/*
 * Gives programs built on CLI11 one set of exit statuses and one layout for errors, and turns the
 * TLS flags into librdkafka settings. A program sets up its app, adds options, parses, and may
 * then report errors of its own. Both error routes build their text in the same function, so they
 * look alike.
 */
#include "tools/cli/command_line.h"

#include <iostream>

namespace ids::cli {
namespace {

std::string Report(const CLI::App& app, std::string_view problem) {
  return app.get_name() + ": " + std::string(problem) + "\n" + app.help();
}

}  // namespace

void ApplyConventions(CLI::App& app) {
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.option_defaults()->always_capture_default();
  app.failure_message(
      [](const CLI::App* failed, const CLI::Error& e) { return Report(*failed, e.what()); });
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv) {
  // CLI11 throws for --help as well as for errors; exit() prints the fitting text and returns 0
  // for help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own status per kind of error; ours has always been 2 for all of them.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

int UsageError(const CLI::App& app, std::string_view problem) {
  std::cerr << Report(app, problem) << std::flush;
  return 2;
}

CLI::Validator NonEmpty() {
  // CLI11 takes an empty result as a valid value and other text as the error.
  return CLI::Validator(
      [](const std::string& value) { return value.empty() ? "must not be empty" : ""; }, "");
}

std::vector<std::pair<std::string, std::string>> ClientTls::KafkaSettings() const {
  if (!Enabled()) return {{"security.protocol", "plaintext"}};
  // The broker's name is checked against its certificate, as the service checks it.
  return {{"security.protocol", "ssl"},
          {"ssl.endpoint.identification.algorithm", "https"},
          {"ssl.ca.location", ca},
          {"ssl.certificate.location", cert},
          {"ssl.key.location", key}};
}

void AddClientTls(CLI::App& app, ClientTls& tls) {
  CLI::Option* ca = app.add_option("--ca", tls.ca, "CA certificates of the brokers (PEM)");
  CLI::Option* cert = app.add_option("--cert", tls.cert, "client certificate (PEM)");
  CLI::Option* key = app.add_option("--key", tls.key, "its private key (PEM)");
  for (CLI::Option* option : {ca, cert, key}) {
    option->type_name("FILE");
    for (CLI::Option* other : {ca, cert, key}) {
      if (other != option) option->needs(other);
    }
  }
  // --ca can stand for all three, since parsing refuses an incomplete set. The option belongs to
  // app, which must still exist when Enabled() is called.
  tls.given = ca;
}

}  // namespace ids::cli
