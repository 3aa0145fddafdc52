// The settings loader: a configuration file and environment overrides through every typed read,
// LoadConfig included, and the configuration directory through ResolveConfigDir. Nothing may
// throw or crash; the typed reads must agree with each other.
//
// Input: the file's text, then optionally a NUL byte and environment lines "NAME=value" (only
// names of the service's keys and their leading parts are set), then optionally a NUL byte and
// lines that are each read as a key and resolved as a directory.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/config/config.h"
#include "internal/config/settings.h"
#include "testsupport/scoped_env.h"

namespace {

using ids::config::Settings;

// Every key the service reads.
constexpr std::string_view kKeys[] = {
    "kafka.topics.hostTopic",
    "kafka.topics.druidTopic",
    "kafka.topics.deadLetterTopic",
    "kafka.broker",
    "kafka.consumer.timeout",
    "kafka.consumer.groupId",
    "kafka.consumer.retry",
    "kafka.producer.maxInFlight",
    "kafka.producer.deliveryTimeout",
    "kafka.sslEnabled",
    "kafka.sslKeyFile",
    "kafka.sslCertificateFile",
    "kafka.sslTruststoreFile",
    "druid.url",
    "druid.endpoint",
    "druid.caPath",
    "druid.queryContextId",
    "druid.batchLookups",
    "cache.enabled",
    "cache.size",
    "cache.ttl",
    "cache.unknownTtl",
    "cache.maxBytes",
    "log.level",
    "server.numThread",
    "server.eventTimeToleranceInSec",
    "server.adminPort",
    "siteService.serviceName",
    "siteService.port",
    "siteService.basePath",
    "FILTER_HOSTS_FILE",
    "aws.availabilityZone.url",
    "restClient.roleName",
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The environment names an override may use: each key upper-cased, and each leading part of it
// (a variable named after a part hides every key below it).
bool AllowedEnvName(std::string_view name) {
  for (std::string_view key : kKeys) {
    const std::string upper = Upper(key);
    if (name == upper) return true;
    if (upper.size() > name.size() && upper.starts_with(name) && upper[name.size()] == '.') {
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A decimal integer in its one canonical spelling.
std::optional<int64_t> CanonicalInt64(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.starts_with("-0")) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every typed read of `key`. A value whose text is a plain decimal integer reads as that number.
void ReadAll(const Settings& s, std::string_view key) {
  const std::string text = s.GetString(key);
  static_cast<void>(s.GetBool(key));
  static_cast<void>(s.GetInt32(key));
  static_cast<void>(s.GetUint32(key));
  static_cast<void>(s.GetUint64(key));
  const int64_t i64 = s.GetInt64(key);
  if (const std::optional<int64_t> v = CanonicalInt64(text)) {
    FUZZ_CHECK(i64 == *v,
               std::string(key) + ": GetString " + text + ", GetInt64 " + std::to_string(i64));
  }
}

// What ResolveConfigDir promises: an absolute path without empty, "." or ".." parts and without a
// trailing separator.
void CheckResolvedDir(std::string_view dir) {
  const std::string resolved = ids::config::ResolveConfigDir(dir);
  if (resolved.empty()) return;  // the working directory could not be had
  FUZZ_CHECK(resolved.starts_with('/'), resolved);
  if (resolved == "/") return;
  FUZZ_CHECK(!resolved.ends_with('/'), resolved);
  for (std::string_view bad : {"//", "/./", "/../"}) {
    FUZZ_CHECK(resolved.find(bad) == std::string::npos, resolved);
  }
  FUZZ_CHECK(!resolved.ends_with("/.") && !resolved.ends_with("/.."), resolved);
}

const ids::fuzz::ScratchDir& Dir() { return ids::fuzz::ScratchDir::Get(); }

void SetUpStore() {
  static const bool done = [] {
    // As the service's Load sets it up, without the watcher and the fatal exit.
    Settings& store = ids::config::Store();
    store.SetDefault("FILTER_HOSTS_FILE", "/filter_hosts.json");
    store.SetDefault("restClient.roleName", "ids-server");
    store.SetDefault("kafka.producer.maxInFlight", "30000");
    store.SetDefault("kafka.producer.deliveryTimeout", "30000");
    store.AutomaticEnv();
    return true;
  }();
  static_cast<void>(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  SetUpStore();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t file_end = input.find('\0');
  const std::string_view file = input.substr(0, file_end);
  std::string_view env_part, key_part;
  if (file_end != std::string_view::npos) {
    env_part = input.substr(file_end + 1);
    const size_t env_end = env_part.find('\0');
    if (env_end != std::string_view::npos) {
      key_part = env_part.substr(env_end + 1);
      env_part = env_part.substr(0, env_end);
    }
  }

  // One override per name: the scoped values are undone in no particular order.
  std::map<std::string, std::unique_ptr<ids::testsupport::ScopedEnv>> env;
  for (std::string_view line : Lines(env_part)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !AllowedEnvName(line.substr(0, eq))) continue;
    std::string name(line.substr(0, eq));
    if (env.contains(name)) continue;
    auto scoped =
        std::make_unique<ids::testsupport::ScopedEnv>(name, std::string(line.substr(eq + 1)));
    env.emplace(std::move(name), std::move(scoped));
  }

  Dir().Write("config.yaml", file);

  // A store of its own: every typed read of every key, and of the input's keys.
  {
    Settings settings;
    settings.SetConfigLocation(Dir().Path().string(), "config");
    settings.SetDefault("kafka.producer.maxInFlight", "30000");
    settings.AutomaticEnv();
    if (settings.ReadInConfig().ok()) {
      const std::string want =
          ids::config::ResolveConfigDir(Dir().Path().string()) + "/config.yaml";
      FUZZ_CHECK(settings.ConfigFileUsed() == want, settings.ConfigFileUsed());
    }
    for (std::string_view key : kKeys) ReadAll(settings, key);
    for (std::string_view line : Lines(key_part)) ReadAll(settings, line);
  }
  for (std::string_view line : Lines(key_part)) CheckResolvedDir(line);

  // The process store and the record the service builds from it. A file that does not read
  // keeps the layer before it, so an empty file resets that first.
  Settings& store = ids::config::Store();
  store.SetConfigLocation(Dir().Path().string(), "config");
  if (!store.ReadInConfig().ok()) {
    Dir().Write("config.yaml", "");
    FUZZ_CHECK(store.ReadInConfig().ok(), "an empty file must read");
  }
  const ids::config::IdsConfig config = ids::config::LoadConfig();
  FUZZ_CHECK(*ids::config::CurrentConfig() == config, "CurrentConfig differs from LoadConfig");
  return 0;
}
