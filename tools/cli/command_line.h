#pragma once

// Command-line handling shared by the tools and the benchmark programs, on CLI11, with the
// conventions they have always had: -h/--help prints the help to stdout with status 0, a usage
// error goes to stderr with the help and status 2, and a repeated option keeps its last value.

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ids::cli {

// Call before adding options: the defaults above apply to options added afterwards.
void ApplyConventions(CLI::App& app);

// Nothing when the program should go on; else the status to exit with (0 after --help, 2 after a
// usage error, which is reported).
std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv);

// Reports a usage error found after parsing, as Parse() reports its own; returns 2.
int UsageError(const CLI::App& app, std::string_view problem);

// Rejects an empty value where "given but empty" would only fail later and less clearly.
CLI::Validator NonEmpty();

namespace internal {

// Read as std::from_chars reads: decimal only, no '+' or blanks, nothing after the number, in
// range. CLI11's own conversion takes "010" as octal and wraps "-1" round an unsigned type.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::string Format(T value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ec == std::errc() ? end : buf);
}

template <class T>
std::string Accepted(T min) {
  if constexpr (std::is_floating_point_v<T>) {
    return min == std::numeric_limits<T>::lowest() ? "a number"
                                                   : "a number of at least " + Format(min);
  } else {
    return "a whole number from " + Format(min) + " to " + Format(std::numeric_limits<T>::max());
  }
}

template <class T, class Store>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, Store store,
                       const std::string& description, T min) {
  return app.add_option_function<std::string>(
      name,
      [name, store, min](const std::string& text) {
        const std::optional<T> value = ParseNumber<T>(text);
        if (!value || *value < min) {
          throw CLI::ValidationError(name, "takes " + Accepted(min) + ", not \"" + text + "\"");
        }
        store(*value);
      },
      description);
}

}  // namespace internal

// A number option that keeps `value` (shown as the default) unless given.
template <class T>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, T& value,
                       const std::string& description, T min = std::numeric_limits<T>::lowest()) {
  return internal::AddNumber<T>(
             app, name, [&value](T parsed) { value = parsed; }, description, min)
      ->default_str(internal::Format(value));
}

// A number option without a default: `value` stays empty unless given.
template <class T>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, std::optional<T>& value,
                       const std::string& description, T min = std::numeric_limits<T>::lowest()) {
  return internal::AddNumber<T>(
      app, name, [&value](T parsed) { value = parsed; }, description, min);
}

// --ca, --cert and --key: TLS with a client certificate, all three or none.
struct ClientTls {
  std::string ca;
  std::string cert;
  std::string key;
  const CLI::Option* given = nullptr;

  bool Enabled() const { return given != nullptr && given->count() > 0; }
  // The librdkafka client settings of this choice: the security protocol and, with TLS, the
  // three files.
  std::vector<std::pair<std::string, std::string>> KafkaSettings() const;
};

void AddClientTls(CLI::App& app, ClientTls& tls);

}  // namespace ids::cli
