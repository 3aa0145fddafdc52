// The settings loader: a configuration file and environment overrides through every typed read,
// LoadConfig included, and the configuration directory through ResolveConfigDir. Each typed read
// must agree with the value's text, and the process store, which has read every earlier input's
// file, must give the record that a store reading only this file gives.
//
// Input: the file's text, then optionally a NUL byte and environment lines "NAME=value" (only
// names of the service's keys and their leading parts are set), then optionally a NUL byte and
// lines that are each read as a key and resolved as a directory.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    "kafka.consumer.maxUncommitted",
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
    "druid.maxAnswerBytes",
    "druid.maxRetryAfter",
    "cache.enabled",
    "cache.size",
    "cache.ttl",
    "cache.unknownTtl",
    "cache.maxBytes",
    "log.level",
    "server.numThread",
    "server.eventTimeToleranceInSec",
    "server.adminPort",
    "server.adminAddress",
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

// The texts that read as booleans, leniently and strictly.
std::optional<bool> BooleanSpelling(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Every typed read of `key`, each checked against the text of the value: a plain decimal integer
// reads as that number where the type holds it and as 0 where not; the boolean spellings read as
// their value; a strict boolean takes nothing else.
void ReadAll(const Settings& s, std::string_view key) {
  const std::string text = s.GetString(key);
  const std::string what = std::string(key) + " is '" + text + "': ";
  const bool lenient = s.GetBool(key);
  const int32_t i32 = s.GetInt32(key);
  const uint32_t u32 = s.GetUint32(key);
  const uint64_t u64 = s.GetUint64(key);
  const int64_t i64 = s.GetInt64(key);
  if (const std::optional<int64_t> v = CanonicalInt64(text)) {
    FUZZ_CHECK(i64 == *v, what + "GetInt64 " + std::to_string(i64));
    const bool fits32 =
        *v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max();
    FUZZ_CHECK(i32 == (fits32 ? *v : 0), what + "GetInt32 " + std::to_string(i32));
    const bool fitsU32 = *v >= 0 && *v <= std::numeric_limits<uint32_t>::max();
    FUZZ_CHECK(u32 == (fitsU32 ? *v : 0), what + "GetUint32 " + std::to_string(u32));
    FUZZ_CHECK(u64 == static_cast<uint64_t>(std::max<int64_t>(*v, 0)),
               what + "GetUint64 " + std::to_string(u64));
  }
  const std::optional<bool> spelled = BooleanSpelling(text);
  if (spelled) FUZZ_CHECK(lenient == *spelled, what + "GetBool " + std::to_string(lenient));
  const ids::Result<bool> strict = s.GetStrictBool(key);
  if (strict.ok()) {
    FUZZ_CHECK(spelled ? *strict == *spelled : text.empty() && !*strict,
               what + "GetStrictBool " + std::to_string(*strict));
  } else {
    // A spelling refused is a number written with a fraction ("1.0" reads as the text "1").
    FUZZ_CHECK(!spelled || text == "0" || text == "1", what + strict.error().message);
  }
  if (!spelled && !text.empty()) FUZZ_CHECK(!strict.ok(), what + "a strict boolean");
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

// Defaults and environment overrides as the service's Load sets them up.
void SetUpAsLoad(Settings& store) {
  ids::config::SetDefaults(store);
  store.AutomaticEnv();
}

void SetUpStore() {
  static const bool done = [] {
    // As the service's Load sets it up, without the watcher and the fatal exit.
    SetUpAsLoad(ids::config::Store());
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
  Settings fresh;
  fresh.SetConfigLocation(Dir().Path().string(), "config");
  SetUpAsLoad(fresh);
  if (fresh.ReadInConfig().ok()) {
    const std::string want = ids::config::ResolveConfigDir(Dir().Path().string()) + "/config.yaml";
    FUZZ_CHECK(fresh.ConfigFileUsed() == want, fresh.ConfigFileUsed());
  }
  for (std::string_view key : kKeys) ReadAll(fresh, key);
  for (std::string_view line : Lines(key_part)) ReadAll(fresh, line);
  for (std::string_view line : Lines(key_part)) CheckResolvedDir(line);

  // The process store has read every earlier input's file, as the service's store reads each
  // change of its file; it must now give what a store that read only this file gives. A file that
  // does not read keeps the layer before it (a failed reload), so an empty file resets that first.
  Settings& store = ids::config::Store();
  store.SetConfigLocation(Dir().Path().string(), "config");
  if (!store.ReadInConfig().ok()) {
    Dir().Write("config.yaml", "");
    FUZZ_CHECK(store.ReadInConfig().ok(), "an empty file must read");
  }
  for (std::string_view line : Lines(key_part)) {
    FUZZ_CHECK(store.GetString(line) == fresh.GetString(line),
               std::string(line) + ": '" + store.GetString(line) + "' after earlier files, '" +
                   fresh.GetString(line) + "' alone");
  }
  const auto loaded = ids::config::LoadConfig();
  const auto alone = ids::config::ConfigFrom(fresh);
  FUZZ_CHECK(
      loaded.ok() == alone.ok() &&
          (loaded.ok() ? *loaded == *alone : loaded.error().message == alone.error().message),
      "the record differs from one of a store that read only this file");
  return 0;
}
