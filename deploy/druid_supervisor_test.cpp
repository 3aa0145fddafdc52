// Keeps the Druid supervisor spec (deploy/druid/supervisor.json) in step with the output record
// and with the deployment: every key the encoder writes has a column of its kind, no column names
// a key the encoder never writes, and the supervisor reads the ConfigMap's druid topic from the
// service's broker with the service's three TLS files.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/app/models/compute_info.h"
#include "internal/app/server/ids_json_event.h"

namespace ids::deploy {
namespace {

using nlohmann::json;

// Relative to the repository root, the tests' working directory.
constexpr char kSupervisorSpec[] = "deploy/druid/supervisor.json";
constexpr char kConfigMap[] = "deploy/k8s/configmap.yaml";
constexpr char kConfigFile[] = "ids_config.yaml";

// A record as the encoder writes it with every optional key present: the encoder is the one
// place that names the keys. An optional key added to the record must be set here too.
json FullRecord() {
  server::IdsJsonEvent record;
  record.eventSource = "EDGE_IDS";
  record.detectorId = "7";
  record.httpUrl = "/x";
  record.httpHostname = "db.local";
  record.sourceOwner = models::MakeComputeInfo("vm-1", "site-1", "VM");
  record.destinationOwner = models::MakeComputeInfo("IP-8.8.8.8", "UNKNOWN", "VM");
  std::string out;
  server::EncodeIdsJsonEvent(record, out);
  return json::parse(out);
}

// The Druid dimension type that holds a value of this JSON kind: texts as strings, numbers as
// longs, booleans as the longs 1 and 0 of Druid's own booleans.
std::string DimensionType(const json& value) { return value.is_string() ? "string" : "long"; }

std::string DirectoryReference(const std::string& path) {
  const std::filesystem::path p(path);
  return "${dir:" + p.parent_path().string() + ":" + p.filename().string() + "}";
}

class DruidSpecTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(kSupervisorSpec);
    ASSERT_TRUE(in) << "cannot open " << kSupervisorSpec;
    spec_ = json::parse(in, nullptr, false);
    ASSERT_FALSE(spec_.is_discarded()) << kSupervisorSpec << " is not JSON";
    schema_ = spec_.value("/spec/dataSchema"_json_pointer, json::object());
    io_ = spec_.value("/spec/ioConfig"_json_pointer, json::object());
  }

  // Dimension name to type; a name given twice fails the test.
  std::map<std::string, std::string> Dimensions() const {
    std::map<std::string, std::string> out;
    for (const json& d : schema_.value("/dimensionsSpec/dimensions"_json_pointer, json::array())) {
      // Druid takes a plain name as a string dimension.
      const std::string name = d.is_string() ? d.get<std::string>() : d.value("name", "");
      EXPECT_FALSE(out.contains(name)) << "dimension " << name << " is listed twice";
      out[name] = d.is_string() ? "string" : d.value("type", "string");
    }
    return out;
  }

  std::string TimeColumn() const {
    return schema_.value("/timestampSpec/column"_json_pointer, std::string());
  }

  json spec_, schema_, io_;
};

TEST_F(DruidSpecTest, EveryKeyTheServiceWritesHasAColumnOfItsKind) {
  const json record = FullRecord();
  const std::map<std::string, std::string> dimensions = Dimensions();
  for (const auto& [key, value] : record.items()) {
    if (key == TimeColumn()) {
      EXPECT_TRUE(value.is_number_integer()) << key << " is the row time but no integer";
      EXPECT_EQ(schema_.value("/timestampSpec/format"_json_pointer, std::string()), "posix")
          << key << " holds seconds since the epoch";
      EXPECT_FALSE(dimensions.contains(key)) << key << " is the row time and also a dimension";
      continue;
    }
    auto it = dimensions.find(key);
    if (it == dimensions.end()) {
      ADD_FAILURE() << "the service writes \"" << key << "\", which no column of "
                    << kSupervisorSpec << " takes: Druid would drop it";
      continue;
    }
    EXPECT_EQ(it->second, DimensionType(value)) << "column " << key << " for the value " << value;
  }
}

TEST_F(DruidSpecTest, NoColumnNamesAKeyTheServiceDoesNotWrite) {
  const json record = FullRecord();
  EXPECT_TRUE(record.contains(TimeColumn()))
      << "the row time comes from \"" << TimeColumn() << "\", which the service never writes";
  for (const auto& [name, type] : Dimensions()) {
    EXPECT_TRUE(record.contains(name))
        << "column " << name << " names no key of the service's records: it would stay null";
  }
}

// Every record is one row, as written: no rollup or metrics that would merge equal alerts, JSON
// input, and only committed records read.
TEST_F(DruidSpecTest, EveryRecordIsOneRow) {
  EXPECT_EQ(schema_.value("/granularitySpec/rollup"_json_pointer, true), false);
  EXPECT_EQ(schema_.value("metricsSpec", json::array()), json::array());
  EXPECT_EQ(io_.value("/inputFormat/type"_json_pointer, std::string()), "json");
  EXPECT_EQ(io_.value("/consumerProperties/isolation.level"_json_pointer, std::string()),
            "read_committed");
}

TEST_F(DruidSpecTest, ReadsTheDeployedTopicWithTheServicesBrokerAndFiles) {
  YAML::Node config;
  for (const YAML::Node& doc : YAML::LoadAllFromFile(kConfigMap)) {
    if (doc["kind"] && doc["kind"].as<std::string>() == "ConfigMap") {
      config = YAML::Load(doc["data"][kConfigFile].as<std::string>());
    }
  }
  ASSERT_TRUE(config["kafka"]) << kConfigMap << " holds no " << kConfigFile << " with kafka";
  const YAML::Node kafka = config["kafka"];
  const json consumer = io_.value("consumerProperties", json::object());
  EXPECT_EQ(io_.value("topic", ""), kafka["topics"]["druidTopic"].as<std::string>());
  EXPECT_EQ(consumer.value("bootstrap.servers", ""), kafka["broker"].as<std::string>());
  ASSERT_TRUE(kafka["sslEnabled"].as<bool>()) << "the deployment reads Kafka without TLS";
  EXPECT_EQ(consumer.value("security.protocol", ""), "SSL");
  // Kafka reads a PEM key and certificate from separate files only through a config provider.
  EXPECT_EQ(consumer.value("config.providers", ""), "dir");
  EXPECT_EQ(consumer.value("config.providers.dir.class", ""),
            "org.apache.kafka.common.config.provider.DirectoryConfigProvider");
  const struct {
    const char* property;
    std::string want;
  } files[] = {
      {"ssl.keystore.key", DirectoryReference(kafka["sslKeyFile"].as<std::string>())},
      {"ssl.keystore.certificate.chain",
       DirectoryReference(kafka["sslCertificateFile"].as<std::string>())},
      {"ssl.truststore.location", kafka["sslTruststoreFile"].as<std::string>()},
      {"ssl.keystore.type", "PEM"},
      {"ssl.truststore.type", "PEM"},
  };
  for (const auto& f : files) EXPECT_EQ(consumer.value(f.property, ""), f.want) << f.property;
}

}  // namespace
}  // namespace ids::deploy
