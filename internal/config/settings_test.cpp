/*
 * Exercises Settings through its public methods against real files in temporary directories and
 * real environment variables. Many tests write a YAML file with ReadFile, add defaults or
 * variables, and compare typed reads; tables drive the larger sets of cases, and ExpectRead picks
 * the getter from the type of the expected value. Others cover the file search, reads that fail
 * after a good one, and directory resolution. Environment variables belong to the whole process,
 * so these tests must not run side by side in one process.
 */
#include "internal/config/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/config/test_util.h"

namespace ids::config {
namespace {

using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The expected value also picks the typed read.
using Expected = std::variant<std::string, bool, int32_t, int64_t, uint32_t, uint64_t>;

// Maps a C++ type to its getter at compile time. The last branch takes whatever is left, which is
// uint64_t among the alternatives of Expected; a new alternative needs a branch of its own, or it
// would be read through GetUint64.
template <class T>
T Read(const Settings& s, const std::string& key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s.GetString(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.GetBool(key);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return s.GetInt32(key);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return s.GetInt64(key);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return s.GetUint32(key);
  } else {
    return s.GetUint64(key);
  }
}

void ExpectRead(const Settings& s, const std::string& key, const Expected& want) {
  // The visitor sees w as a const reference, so decay strips that before Read compares types;
  // otherwise no is_same_v test would match.
  std::visit([&](const auto& w) { EXPECT_EQ(Read<std::decay_t<decltype(w)>>(s, key), w); }, want);
}

// Returns a store that has read the given YAML. It lives on the heap because Settings can be
// neither copied nor moved, so a named local could not be returned. Tests that read again need the
// TempDir to stay alive.
std::unique_ptr<Settings> ReadFile(const TempDir& dir, const std::string& yaml) {
  dir.Write("ids_config.yaml", yaml);
  auto s = std::make_unique<Settings>();
  s->SetConfigLocation(dir.Path().string(), "ids_config");
  Status st = s->ReadInConfig();
  // ASSERT works only in functions returning void, so a failed read is reported here and the test
  // goes on.
  EXPECT_TRUE(st.ok()) << st.error().message;
  return s;
}

struct ConversionCase {
  const char* yaml;  // the value as written in the file
  Expected want;
};

// Quoting decides the path: plain 010 is typed as the integer 8 and reads as the text 8, while
// '010' stays the text 010 and becomes 8 only through an integer read. Likewise plain 30.9 is a
// float and truncates to 30, while the text '30.5' does not convert and reads as 0.
const ConversionCase kConversions[] = {
    // Text: strings unchanged, numbers and booleans in their plain form.
    {"8443", "8443"s},
    {"'010'", "010"s},
    {"010", "8"s},
    {"0x1F", "31"s},
    {"-7", "-7"s},
    {"-0", "0"s},
    {"18446744073709551615", "18446744073709551615"s},
    {"1.50", "1.5"s},
    {"30.0", "30"s},
    {"1e3", "1000"s},
    {"true", "true"s},
    {"TRUE", "true"s},
    {"yes", "yes"s},
    {"\"quoted\"", "quoted"s},
    {"!!str 12", "12"s},
    {"''", ""s},
    {"~", ""s},
    {"[a, b]", ""s},
    {"{a: 1}", ""s},
    // Boolean.
    {"true", true},
    {"False", false},
    {"yes", false},
    {"'yes'", false},
    {"on", false},
    {"1", true},
    {"-3", true},
    {"0", false},
    {"0.5", true},
    {"0.0", false},
    {"'1'", true},
    {"t", true},
    {"T", true},
    {"'true'", true},
    {"'TRUE'", true},
    {"'True'", true},
    {"'0'", false},
    {"f", false},
    {"'FALSE'", false},
    {"'tRuE'", false},
    {"' true'", false},
    {"~", false},
    {"[true]", false},
    // Signed 32-bit: literals with prefixes, signs and separators.
    {"'010'", int32_t{8}},
    {"010", int32_t{8}},
    {"'0o17'", int32_t{15}},
    {"'0O17'", int32_t{15}},
    {"'0x1f'", int32_t{31}},
    {"'0X1F'", int32_t{31}},
    {"'0b101'", int32_t{5}},
    {"'-0x10'", int32_t{-16}},
    {"'+7'", int32_t{7}},
    {"'1_000'", int32_t{1000}},
    {"'0x_1f'", int32_t{31}},
    {"'0_7'", int32_t{7}},
    {"'1__0'", int32_t{0}},
    {"'_1'", int32_t{0}},
    {"'1_'", int32_t{0}},
    {"'08'", int32_t{0}},
    {"'0x'", int32_t{0}},
    {"'0b2'", int32_t{0}},
    {"'abc'", int32_t{0}},
    {"''", int32_t{0}},
    {"' 5'", int32_t{0}},
    // Texts with a zero fraction lose it; other fractions do not convert.
    {"'30.0'", int32_t{30}},
    {"'30.00'", int32_t{30}},
    {"'-30.0'", int32_t{-30}},
    {"'0x10.0'", int32_t{16}},
    {"'30.5'", int32_t{0}},
    {"'30.'", int32_t{0}},
    {"'.0'", int32_t{0}},
    // Floats truncate toward zero, booleans are 1 and 0.
    {"30.9", int32_t{30}},
    {"-30.9", int32_t{-30}},
    {"1e3", int32_t{1000}},
    {".inf", int32_t{0}},
    {".nan", int32_t{0}},
    {"true", int32_t{1}},
    {"false", int32_t{0}},
    {"'true'", int32_t{0}},
    {"~", int32_t{0}},
    {"[1]", int32_t{0}},
    {"{a: 1}", int32_t{0}},
    // Range of each width.
    {"2147483647", std::numeric_limits<int32_t>::max()},
    {"-2147483648", std::numeric_limits<int32_t>::min()},
    {"2147483648", int32_t{0}},
    {"-2147483649", int32_t{0}},
    {"9223372036854775807", std::numeric_limits<int64_t>::max()},
    {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    {"'-0x8000000000000000'", std::numeric_limits<int64_t>::min()},
    {"'9223372036854775808'", int64_t{0}},
    {"1.5e300", int64_t{0}},
    {"'0x7fff_ffff_ffff'", int64_t{0x7fffffffffff}},
    // Unsigned reads turn negatives into 0.
    {"-1", uint32_t{0}},
    {"'-1'", uint32_t{0}},
    {"-0.5", uint32_t{0}},
    {"4294967295", std::numeric_limits<uint32_t>::max()},
    {"4294967296", uint32_t{0}},
    {"'0x10'", uint32_t{16}},
    {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
    {"'18446744073709551616'", uint64_t{0}},
    {"-5", uint64_t{0}},
    {"true", uint64_t{1}},
    {"12.7", uint64_t{12}},
};

// One document carries every row, with the row number in the key: row 2 is the line k2: 010 and
// reads back as the text 8. A row that is not valid YAML would therefore fail the whole table.
TEST(SettingsTest, TypedReadsConvertFileValues) {
  TempDir dir;
  std::string yaml;
  for (size_t i = 0; i < std::size(kConversions); ++i) {
    yaml += "k" + std::to_string(i) + ": " + kConversions[i].yaml + "\n";
  }
  auto s = ReadFile(dir, yaml);
  for (size_t i = 0; i < std::size(kConversions); ++i) {
    // The alternative index tells rows with equal YAML apart: 0 is the string read, 1 bool, 2
    // int32_t, and so on in the order of Expected.
    SCOPED_TRACE("value " + std::string(kConversions[i].yaml) + " read as alternative " +
                 std::to_string(kConversions[i].want.index()));
    ExpectRead(*s, "k" + std::to_string(i), kConversions[i].want);
  }
}

// The strict read takes the texts the lenient one takes for true, their counterparts for false,
// and nothing else; the lenient read of the same values is unchanged.
TEST(SettingsTest, StrictBoolRefusesWhatIsNotABoolean) {
  // The two reads disagree most plainly at 2, -1 and 1.0, which are true to GetBool and errors to
  // GetStrictBool. 0x1 passes both because it is typed as the integer 1, whereas 1.0 is a float
  // and is refused.
  const struct {
    const char* yaml;
    std::optional<bool> want;  // nullopt: an error
    bool lenient;
  } cases[] = {
      {"true", true, true},    {"TRUE", true, true},      {"True", true, true},
      {"'true'", true, true},  {"t", true, true},         {"'T'", true, true},
      {"1", true, true},       {"'1'", true, true},       {"false", false, false},
      {"False", false, false}, {"'FALSE'", false, false}, {"f", false, false},
      {"F", false, false},     {"0", false, false},       {"'0'", false, false},
      {"-0", false, false},    {"yes", {}, false},        {"on", {}, false},
      {"y", {}, false},        {"enabled", {}, false},    {"'yes'", {}, false},
      {"'tRuE'", {}, false},   {"' true'", {}, false},    {"2", {}, true},
      {"-1", {}, true},        {"1.0", {}, true},         {"0x1", true, true},
      {"''", {}, false},       {"[true]", {}, false},     {"{a: true}", {}, false},
  };
  TempDir dir;
  std::string yaml;
  for (size_t i = 0; i < std::size(cases); ++i) {
    yaml += "k" + std::to_string(i) + ": " + cases[i].yaml + "\n";
  }
  auto s = ReadFile(dir, yaml);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].yaml);
    const std::string key = "k" + std::to_string(i);
    const Result<bool> got = s->GetStrictBool(key);
    if (cases[i].want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *cases[i].want);
    } else {
      ASSERT_FALSE(got.ok()) << "read as " << *got;
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the key.
      EXPECT_EQ(got.error().message.rfind(key + " is ", 0), 0U) << got.error().message;
    }
    EXPECT_EQ(s->GetBool(key), cases[i].lenient);
  }
  const Result<bool> missing = s->GetStrictBool("kafka.sslEnabled");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // Recorded in lower case, although no layer holds the key.
  EXPECT_EQ(s->KeysRead().count("kafka.sslenabled"), 1U);
}

TEST(SettingsTest, StrictBoolErrorNamesTheKeyAndTheValue) {
  TempDir dir;
  auto s = ReadFile(dir, "kafka:\n  sslEnabled: true\n");
  // The variables below now override the file's true, so a false or an error can only come from
  // the environment.
  s->AutomaticEnv();
  for (const char* value : {"yes", "on", "enabled"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("KAFKA.SSLENABLED", value);
    const Result<bool> got = s->GetStrictBool("kafka.sslEnabled");
    ASSERT_FALSE(got.ok());
    // The key appears as the test spelled it, not in the folded form used for the lookup.
    EXPECT_EQ(got.error().message,
              "kafka.sslEnabled is \"" + std::string(value) + "\", not a boolean (true or false)");
  }
  ScopedEnv env("KAFKA.SSLENABLED", "False");
  const Result<bool> got = s->GetStrictBool("kafka.sslEnabled");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(SettingsTest, MissingKeysReadAsZero) {
  TempDir dir;
  auto s = ReadFile(dir, "kafka:\n  broker: b\n");
  // Four ways to miss: no top-level entry, no entry inside a mapping, a path that goes on below a
  // scalar, and a path that ends on a mapping, which converts to nothing.
  for (const char* key : {"absent", "kafka.absent", "kafka.broker.deeper", "kafka"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(s->GetString(key), "");
    EXPECT_FALSE(s->GetBool(key));
    EXPECT_EQ(s->GetInt32(key), 0);
    EXPECT_EQ(s->GetInt64(key), 0);
    EXPECT_EQ(s->GetUint32(key), 0U);
    EXPECT_EQ(s->GetUint64(key), 0U);
  }
}

// Both sides are folded: Convert lower-cases the file's keys and Lookup the requested one, so
// KAFKA in the file meets kafka in the read. Values keep their case, as DEBUG shows.
TEST(SettingsTest, KeysMatchWithoutRegardToCase) {
  TempDir dir;
  auto s = ReadFile(dir,
                    "KAFKA:\n"
                    "  BROKER: b1\n"
                    "  Consumer:\n"
                    "    GroupId: g1\n"
                    "Log: {Level: DEBUG}\n");
  EXPECT_EQ(s->GetString("kafka.broker"), "b1");
  EXPECT_EQ(s->GetString("kafka.consumer.groupId"), "g1");
  EXPECT_EQ(s->GetString("KAFKA.CONSUMER.GROUPID"), "g1");
  EXPECT_EQ(s->GetString("log.level"), "DEBUG");
}

TEST(SettingsTest, LayersFileOverDefaults) {
  TempDir dir;
  auto s = ReadFile(dir, "a:\n  b: file\n  c: ~\n");
  // SetDefault folds its key as well, so A.B becomes the default of a.b, which the file's value
  // then covers.
  s->SetDefault("A.B", "default-b");
  s->SetDefault("a.c", "default-c");
  s->SetDefault("a.d", "default-d");
  EXPECT_EQ(s->GetString("a.b"), "file");
  // A null in the file does not hold the key.
  EXPECT_EQ(s->GetString("a.c"), "default-c");
  EXPECT_EQ(s->GetString("A.d"), "default-d");
}

TEST(SettingsTest, KeysReadNamesEveryKeyGivenToATypedRead) {
  TempDir dir;
  auto s = ReadFile(dir, "kafka: {broker: b, sslEnabled: true}\nunread: 1\n");
  s->SetDefault("restClient.roleName", "ids-server");
  ScopedEnv env("SERVER.NUMTHREAD", "3");
  s->AutomaticEnv();
  // Reading the file and setting defaults read no key.
  EXPECT_TRUE(s->KeysRead().empty());

  // Keys in any case, from each layer or from none, through every typed read.
  const std::pair<std::string, Expected> reads[] = {
      {"Kafka.Broker", "b"s},
      {"KAFKA.SSLENABLED", true},
      {"restClient.roleName", "ids-server"s},
      {"server.numThread", uint32_t{3}},
      {"kafka.consumer.timeout", int32_t{0}},
      {"kafka.consumer.retry", int64_t{0}},
      {"cache.size", uint64_t{0}},
  };
  // Threads at once, so that the thread sanitizer sees the set shared.
  std::vector<std::thread> readers;
  for (const auto& [key, want] : reads) {
    // The lambdas hold references into reads, which outlives the threads because they are joined
    // in this scope.
    readers.emplace_back([&s, &key, &want] {
      ExpectRead(*s, key, want);
      // Copies the set while other readers insert into it, which exercises keys_mu_ from both
      // sides.
      static_cast<void>(s->KeysRead());
    });
  }
  for (std::thread& t : readers) t.join();

  const std::set<std::string> want = {
      "kafka.broker",           "kafka.sslenabled",     "restclient.rolename", "server.numthread",
      "kafka.consumer.timeout", "kafka.consumer.retry", "cache.size"};
  // Exact equality also shows that unread, present in the file but not requested, stays out.
  EXPECT_EQ(s->KeysRead(), want);
}

struct EnvCase {
  std::vector<std::pair<std::string, std::string>> env;
  std::string key;
  Expected want;
};

// With KAFKA=x, kafka.broker reads as empty although the file has it; adding KAFKA.BROKER wins
// because Lookup tests the full name before the leading parts. KAFKA.CONSUMER hides
// kafka.consumer.timeout but leaves kafka.broker, which does not lie below it. Defaults are hidden
// in the same way, as the RESTCLIENT row shows.
const EnvCase kEnvCases[] = {
    {{}, "kafka.broker", "file-broker"s},
    {{{"KAFKA.BROKER", "env-broker"}}, "kafka.broker", "env-broker"s},
    {{{"KAFKA.BROKER", ""}}, "kafka.broker", "file-broker"s},
    // No prefix and no replacement of characters; the name is upper case.
    {{{"KAFKA_BROKER", "x"}}, "kafka.broker", "file-broker"s},
    {{{"kafka.broker", "x"}}, "kafka.broker", "file-broker"s},
    // A variable named after a leading part of the path hides the keys below.
    {{{"KAFKA", "x"}}, "kafka.broker", ""s},
    {{{"KAFKA", "x"}}, "kafka.consumer.timeout", int32_t{0}},
    {{{"KAFKA.CONSUMER", "x"}}, "kafka.consumer.timeout", int32_t{0}},
    {{{"KAFKA.CONSUMER", "x"}}, "kafka.broker", "file-broker"s},
    {{{"KAFKA.CONSUMER", ""}}, "kafka.consumer.timeout", int32_t{100}},
    {{{"KAFKA", "x"}, {"KAFKA.BROKER", "env-broker"}}, "kafka.broker", "env-broker"s},
    {{{"CACHE", "1"}}, "cache.enabled", false},
    {{{"CACHE", "1"}}, "cache.size", uint64_t{0}},
    {{{"CACHE", "1"}}, "cache.ttl", int64_t{0}},
    {{{"RESTCLIENT", "x"}}, "restClient.roleName", ""s},
    // Environment values are text and convert like quoted file values.
    {{{"KAFKA.CONSUMER.TIMEOUT", "010"}}, "kafka.consumer.timeout", int32_t{8}},
    {{{"SERVER.NUMTHREAD", "-1"}}, "server.numThread", uint32_t{0}},
    {{{"CACHE.ENABLED", "False"}}, "cache.enabled", false},
    {{{"CACHE.SIZE", "30.0"}}, "cache.size", uint64_t{30}},
    // Over defaults.
    {{}, "FILTER_HOSTS_FILE", "/filter_hosts.json"s},
    {{{"FILTER_HOSTS_FILE", "/etc/hosts.json"}}, "FILTER_HOSTS_FILE", "/etc/hosts.json"s},
    {{}, "restClient.roleName", "ids-server"s},
};

TEST(SettingsTest, EnvironmentOverridesAndHides) {
  // Unsets each variable named in the table for the length of the test, so that the environment
  // the test was started in cannot change a row.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const EnvCase& c : kEnvCases) {
    for (const auto& [name, value] : c.env) {
      cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  TempDir dir;
  auto s = ReadFile(dir,
                    "kafka:\n"
                    "  broker: file-broker\n"
                    "  consumer: {timeout: 100, groupId: grp}\n"
                    "cache: {enabled: true, size: 10, ttl: 60}\n");
  s->SetDefault("FILTER_HOSTS_FILE", "/filter_hosts.json");
  s->SetDefault("restClient.roleName", "ids-server");
  s->AutomaticEnv();
  for (const EnvCase& c : kEnvCases) {
    std::string trace = c.key + " with";
    // Scoped to one pass, so that a row's variables do not reach the next row.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      trace += " " + name + "=" + value;
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    SCOPED_TRACE(trace);
    ExpectRead(*s, c.key, c.want);
  }
}

TEST(SettingsTest, EnvironmentIsConsultedOnlyAfterAutomaticEnvAndAtEachRead) {
  ScopedEnv broker("KAFKA.BROKER", "env-1");
  TempDir dir;
  auto s = ReadFile(dir, "kafka: {broker: file-broker}\n");
  // The variable is already set, but the switch is still off, so the file answers.
  EXPECT_EQ(s->GetString("kafka.broker"), "file-broker");
  s->AutomaticEnv();
  EXPECT_EQ(s->GetString("kafka.broker"), "env-1");
  {
    ScopedEnv changed("KAFKA.BROKER", "env-2");
    // Nothing was called on the store to refresh it: the value is fetched by getenv at each read,
    // not cached.
    EXPECT_EQ(s->GetString("kafka.broker"), "env-2");
  }
  ScopedEnv unset("KAFKA.BROKER", std::nullopt);
  EXPECT_EQ(s->GetString("kafka.broker"), "file-broker");
}

struct SearchCase {
  const char* label;
  std::vector<std::string> entries;  // a trailing '/' makes a directory
  const char* name;
  const char* want;  // entry expected to be read, empty when none is found
};

// The rows pin down FindConfigFile: the order of extensions decides, a directory is passed over
// and the search goes on, so ids_config.yaml/ yields to ids_config.yml, and an empty name leaves
// the store's initial one, config.
const SearchCase kSearchCases[] = {
    {"json before yaml", {"ids_config.json", "ids_config.yaml"}, "ids_config", "ids_config.json"},
    {"extension before bare name",
     {"ids_config", "ids_config.yaml"},
     "ids_config",
     "ids_config.yaml"},
    {"bare name alone", {"ids_config"}, "ids_config", "ids_config"},
    {"directory skipped", {"ids_config.yaml/", "ids_config.yml"}, "ids_config", "ids_config.yml"},
    {"only a directory", {"ids_config.yaml/"}, "ids_config", ""},
    {"empty name means config", {"config.yaml", "ids_config.yaml"}, "", "config.yaml"},
    {"empty name finds bare config", {"config"}, "", "config"},
    {"extension is case-sensitive", {"ids_config.YAML"}, "ids_config", ""},
    {"other names ignored", {"other.yaml", "ids_config.yaml.bak"}, "ids_config", ""},
};

TEST(SettingsTest, FileSearch) {
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const std::string& entry : c.entries) {
      if (entry.ends_with('/')) {
        std::filesystem::create_directory(dir.File(entry));
      } else {
        // Each file holds its own name, so reading marker tells which one was parsed.
        dir.Write(entry, "marker: " + entry + "\n");
      }
    }
    Settings s;
    s.SetConfigLocation(dir.Path().string(), c.name);
    Status st = s.ReadInConfig();
    if (*c.want == '\0') {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(s.ConfigFileUsed(), "");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(s.ConfigFileUsed(), dir.File(c.want));
    EXPECT_EQ(s.GetString("marker"), c.want);
  }
}

TEST(SettingsTest, FileSearchFollowsExtensionOrder) {
  // Repeats the order of kExtensions, with a last entry for the bare name. A change of that array
  // has to be made here as well.
  const std::vector<std::string> order = {"json",  "toml", "yaml", "yml",    "properties",
                                          "props", "prop", "hcl",  "tfvars", "dotenv",
                                          "env",   "ini",  ""};
  TempDir dir;
  for (const std::string& ext : order) {
    const std::string file = ext.empty() ? "ids_config" : "ids_config." + ext;
    dir.Write(file, "marker: " + file + "\n");
  }
  for (const std::string& ext : order) {
    const std::string file = ext.empty() ? "ids_config" : "ids_config." + ext;
    SCOPED_TRACE(file);
    // A new store for each pass, because one that has found a file keeps using it.
    Settings s;
    s.SetConfigLocation(dir.Path().string(), "ids_config");
    ASSERT_TRUE(s.ReadInConfig().ok());
    EXPECT_EQ(s.ConfigFileUsed(), dir.File(file));
    EXPECT_EQ(s.GetString("marker"), file);
    // Removes the winner, so the next pass must find the following candidate: once json is gone,
    // toml is the first left.
    std::filesystem::remove(dir.File(file));
  }
}

TEST(SettingsTest, JsonFileIsParsedAsYaml) {
  TempDir dir;
  // JSON objects and quoted strings are valid YAML flow style, so the same parser handles them.
  dir.Write("ids_config.json", R"({"kafka": {"broker": "b:9092"}, "cache": {"size": 5}})");
  Settings s;
  s.SetConfigLocation(dir.Path().string(), "ids_config");
  ASSERT_TRUE(s.ReadInConfig().ok());
  EXPECT_EQ(s.GetString("kafka.broker"), "b:9092");
  EXPECT_EQ(s.GetUint64("cache.size"), 5U);
}

// Without a directory FindConfigFile returns before trying a name, so not even the current
// directory is searched.
TEST(SettingsTest, EmptyDirectoryAddsNoSearchDirectory) {
  Settings s;
  s.SetConfigLocation("", "ids_config");
  EXPECT_FALSE(s.ReadInConfig().ok());
}

TEST(SettingsTest, LaterReadsUseTheFileFoundFirst) {
  TempDir dir;
  auto s = ReadFile(dir, "marker: first\n");
  // json comes before yaml in the search order, so a new search would pick this file; the
  // unchanged path proves that none took place.
  dir.Write("ids_config.json", "marker: json\n");
  dir.Write("ids_config.yaml", "marker: second\n");
  ASSERT_TRUE(s->ReadInConfig().ok());
  EXPECT_EQ(s->ConfigFileUsed(), dir.File("ids_config.yaml"));
  EXPECT_EQ(s->GetString("marker"), "second");
}

// The old layer survives because ReadInConfig assigns file_layer_ only after ParseFile has
// succeeded. The cases fail for different reasons: broken syntax, a top level that is no mapping,
// a key that is no scalar, an alias that contains itself, and a file that cannot be opened.
TEST(SettingsTest, FailedReadKeepsThePreviousLayer) {
  const struct {
    const char* label;
    const char* content;  // nullptr: the file is removed
  } cases[] = {
      {"invalid YAML", "marker: [unclosed\n"},
      {"top-level sequence", "- a\n- b\n"},
      {"top-level scalar", "just text\n"},
      {"non-scalar key", "? [a, b]\n: c\n"},
      {"self-referencing alias", "a: &x\n  b: *x\n"},
      {"file removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto s = ReadFile(dir, "marker: good\n");
    if (c.content == nullptr) {
      // The store still remembers the path, so the read fails on opening and does not search
      // again.
      std::filesystem::remove(dir.File("ids_config.yaml"));
    } else {
      dir.Write("ids_config.yaml", c.content);
    }
    EXPECT_FALSE(s->ReadInConfig().ok());
    EXPECT_EQ(s->GetString("marker"), "good");
  }
}

// Each anchor names a mapping of two aliases of the one before: a kilobyte that stands for 2^40
// entries. The read fails at once instead of expanding them.
TEST(SettingsTest, AliasesThatMultiplyDoNotRead) {
  // a0 expands to 1 entry and each later mapping to 2 plus twice the one before: 4, 10, 22 and so
  // on. The text is about 1100 bytes, so the budget is about 2100; a0 to a8 use 1524 with their
  // own top-level entries, and a9 would take another 1535, so Convert stops there.
  std::string yaml = "a0: &a0 {x: 1}\n";
  for (int i = 1; i < 40; ++i) {
    const std::string prev = "a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {x: *" + prev + ", y: *" +
            prev + "}\n";
  }
  TempDir dir;
  auto s = ReadFile(dir, "marker: good\n");
  dir.Write("ids_config.yaml", yaml);
  EXPECT_FALSE(s->ReadInConfig().ok());
  EXPECT_EQ(s->GetString("marker"), "good");
  // A few aliases of a small mapping still read.
  dir.Write("ids_config.yaml", "base: &b {size: 5}\none: *b\ntwo: *b\n");
  // Three top-level entries and a size under each make six, far below the budget.
  ASSERT_TRUE(s->ReadInConfig().ok());
  EXPECT_EQ(s->GetInt32("two.size"), 5);
}

TEST(SettingsTest, EmptyFileIsAnEmptyMapping) {
  TempDir dir;
  auto s = ReadFile(dir, "marker: good\n");
  // A document of comments alone loads as null, which ParseFile takes as an empty mapping. The
  // read succeeds and replaces the whole layer, so the old marker is gone; layers are not merged.
  dir.Write("ids_config.yaml", "# nothing but a comment\n");
  EXPECT_TRUE(s->ReadInConfig().ok());
  EXPECT_EQ(s->GetString("marker"), "");
}

TEST(SettingsTest, ResolveConfigDir) {
  ScopedEnv home("HOME", "/home/ids");
  ScopedEnv cfg("CFG", "/etc/ids");
  // Needed for the row $HOMEX/a: the whole name HOMEX is looked up, not HOME followed by an X, and
  // an unset variable expands to nothing, leaving /a.
  ScopedEnv unset("HOMEX", std::nullopt);
  const std::string cwd = std::filesystem::current_path().string();
  // The rows also cover path cleaning: doubled slashes, . and .. are folded, .. at the root stays
  // at the root, and a $ with no name after it is kept.
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"$HOME", "/home/ids"},
      {"$HOME/conf/", "/home/ids/conf"},
      {"${CFG}/x", "/etc/ids/x"},
      {"$CFG/x", "/etc/ids/x"},
      {"$HOMEX/a", "/a"},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/../a", "/a"},
      {"/a/$/b", "/a/$/b"},
      {"conf/../x", cwd + "/x"},
      {".", cwd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveConfigDir(c.in), c.want) << c.in;
  }
}

TEST(SettingsTest, SearchDirectoryIsResolved) {
  TempDir dir;
  dir.Write("ids_config.yaml", "marker: home\n");
  ScopedEnv home("HOME", dir.Path().string());
  Settings s;
  // The directory sub is not created, yet the file is found: the .. is folded in the text of the
  // path. The path reported therefore equals the plain one in the temporary directory.
  s.SetConfigLocation("$HOME/sub/..", "ids_config");
  ASSERT_TRUE(s.ReadInConfig().ok());
  EXPECT_EQ(s.ConfigFileUsed(), dir.File("ids_config.yaml"));
}

}  // namespace
}  // namespace ids::config
