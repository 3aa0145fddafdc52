// The druid topic as Apache Druid reads it with the shipped supervisor spec
// (deploy/druid/supervisor.json): alerts through the local Kafka broker, the service process and a
// real Druid's Kafka ingestion, then checked with Druid SQL, column by column.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e_support.h"
#include "test/e2e/golden_records.h"
#include "testsupport/druid_cluster.h"

namespace ids::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Supervisor start, the first task, and a back-log of a few thousand rows on two busy cores.
constexpr std::chrono::seconds kIngestWait{120};
constexpr std::chrono::seconds kServiceWait{60};

// The Druid column type of a record key, from the JSON kind of its value: Druid stores texts as
// strings and every number as a long, and booleans as the longs 1 and 0 that its own boolean
// expressions give.
std::string SqlType(const json& value) { return value.is_string() ? "VARCHAR" : "BIGINT"; }

json AsStored(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value;
}

std::string QuotedName(const std::string& name) { return "\"" + name + "\""; }

class DruidIngestionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& cluster = testsupport::DruidCluster::Ensure();
    ASSERT_TRUE(cluster.ok()) << cluster.error().message;
    cluster_ = &cluster.value();
  }

  void TearDown() override {
    // A supervisor left behind would hold a task slot of the shared cluster.
    if (!datasource_.empty()) {
      Status stopped = cluster_->StopIngest(datasource_);
      EXPECT_TRUE(stopped.ok()) << stopped.error().message;
    }
    ServiceTest::TearDown();
  }

  // Starts ingesting the druid topic of `config` into a datasource of this test's own.
  Status Ingest(const ServiceConfig& config, const testsupport::KafkaSource& source) {
    datasource_ = config.druid_topic;
    std::replace(datasource_.begin(), datasource_.end(), '-', '_');
    return cluster_->Ingest(datasource_, source);
  }

  Result<json> Sql(const std::string& query) const { return cluster_->Sql(query); }

  // Druid's row count of the datasource once it reaches `count`, or the last count (or error) when
  // the wait ran out. Queries fail until the broker has learnt the datasource from its first rows.
  Result<int64_t> AwaitCount(int64_t count) const {
    const auto deadline = Clock::now() + kIngestWait;
    Result<int64_t> last = Error{"no answer yet"};
    while (true) {
      auto rows = Sql("SELECT COUNT(*) AS n FROM " + QuotedName(datasource_));
      if (rows.ok()) {
        last = (*rows).at(0).at("n").get<int64_t>();
      } else {
        last = rows.error();
      }
      if ((last.ok() && *last >= count) || Clock::now() >= deadline) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // How often Druid holds each signature id.
  std::map<uint32_t, int> DruidIdCounts() const {
    std::map<uint32_t, int> out;
    auto rows = Sql("SELECT \"signatureId\" AS id, COUNT(*) AS n FROM " + QuotedName(datasource_) +
                    " GROUP BY 1");
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    if (!rows.ok()) return out;
    for (const json& row : *rows) out[row.at("id").get<uint32_t>()] = row.at("n").get<int>();
    return out;
  }

  const testsupport::DruidCluster* cluster_ = nullptr;
  std::string datasource_;
};

// Known alerts over the TLS listener with the client's three files, as a deployment reads the
// topic: Druid counts exactly the alerts written, gives every record key a column of the right
// type, and holds each chosen alert's values, absent keys null and the time exact to the second.
TEST_F(DruidIngestionTest, KnownAlertsArriveWithEveryColumnTyped) {
  constexpr uint32_t kNumbered = 20;
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  const Status ingesting = Ingest(
      *config, {.topic = config->druid_topic,
                .bootstrap = Broker().tls_bootstrap,
                .tls = testsupport::KafkaTlsFiles{
                    .key = Broker().client_key, .cert = Broker().client_cert, .ca = Broker().ca}});
  ASSERT_TRUE(ingesting.ok()) << ingesting.error().message;
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForLines("Setup consuming session claim", 1, kServiceWait));

  const auto written = Clock::now();
  ASSERT_TRUE(Produce(config->host_topic,
                      {SiteBatch().SerializeAsString(), DefaultSiteBatch().SerializeAsString(),
                       NumberedBatch(1, kNumbered).SerializeAsString()})
                  .ok());
  const auto alerts = static_cast<int64_t>(GoldenRecords().size() + kNumbered);
  auto count = AwaitCount(alerts);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
  ASSERT_TRUE(count.ok()) << count.error().message;
  RecordProperty("host_topic_to_druid_sql_ms", std::to_string(took.count()));
  std::cout << "host topic to a Druid SQL answer: " << took.count() << " ms\n";
  // Stopped, the service has delivered all it will; Druid then holds every record of the topic,
  // and a record written twice would show in the count.
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto on_topic = ReadTopic(Broker().Plaintext(), config->druid_topic, kServiceWait);
  ASSERT_TRUE(on_topic.ok()) << on_topic.error().message;
  count = AwaitCount(static_cast<int64_t>(on_topic->size()));
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(*count, alerts);

  // Every key of the records, with its kind; "eventTime" is the row time __time.
  std::map<std::string, std::string> wanted{{"__time", "TIMESTAMP"}};
  for (const std::string& record : GoldenRecords()) {
    const json parsed = json::parse(record);
    for (const auto& [key, value] : parsed.items()) {
      if (key != "eventTime") wanted[key] = SqlType(value);
    }
  }
  auto columns =
      Sql("SELECT COLUMN_NAME AS name, DATA_TYPE AS type FROM INFORMATION_SCHEMA.COLUMNS "
          "WHERE TABLE_NAME = '" +
          datasource_ + "'");
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  std::map<std::string, std::string> got;
  for (const json& c : *columns)
    got[c.at("name").get<std::string>()] = c.at("type").get<std::string>();
  EXPECT_EQ(got, wanted);

  std::string select = "SELECT TIMESTAMP_TO_MILLIS(\"__time\") AS \"__time\"";
  for (const auto& [name, type] : wanted) {
    if (name != "__time") select += ", " + QuotedName(name);
  }
  for (const std::string& record : GoldenRecords()) {
    const json want = json::parse(record);
    SCOPED_TRACE(record);
    auto rows = Sql(select + " FROM " + QuotedName(datasource_) +
                    " WHERE \"signatureId\" = " + want.at("signatureId").dump());
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    const json& row = rows->at(0);
    EXPECT_EQ(row.at("__time"), want.at("eventTime").get<int64_t>() * 1000);
    for (const auto& [name, type] : wanted) {
      if (name == "__time") continue;
      const json expected = want.contains(name) ? AsStored(want.at(name)) : json(nullptr);
      EXPECT_EQ(row.at(name), expected) << name;
    }
  }
}

// How the service is set to deliver its records. Druid reads each record of the topic once, so
// its count shows what the delivery setting lets through twice.
struct DeliveryCase {
  const char* name;
  void (*configure)(ServiceConfig&);
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class DruidIngestionKillTest : public DruidIngestionTest,
                               public testing::WithParamInterface<DeliveryCase> {};

// SIGKILL in the middle of a back-log, then a restart that drains it: Druid holds every alert,
// each as often as the druid topic does, and the surplus over the alerts written is reported.
TEST_P(DruidIngestionKillTest, KilledUnderABacklogEveryAlertReachesDruid) {
  constexpr int kPartitions = 2;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kLead = 100;  // host records waiting ahead of the service
  constexpr auto kRun = std::chrono::seconds(2);
  auto config = NewConfig(kPartitions, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  GetParam().configure(*config);
  const Status ingesting =
      Ingest(*config,
             {.topic = config->druid_topic, .bootstrap = Broker().bootstrap, .tls = std::nullopt});
  ASSERT_TRUE(ingesting.ok()) << ingesting.error().message;
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());

  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLines(kProcessedLine, 1, kServiceWait));
  for (const auto end = Clock::now() + kRun; Clock::now() < end;) {
    ASSERT_FALSE(first->Poll().has_value()) << "the service ended on its own";
    ASSERT_TRUE(feed.TopUp(static_cast<int64_t>(first->Count(kProcessedLine)), kLead).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(first->Kill(), ExitStatus::Signaled(SIGKILL));

  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kServiceWait * 2));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));

  const std::map<uint32_t, int> on_topic = IdCounts(Broker(), config->druid_topic);
  int64_t records = 0;
  for (const auto& [id, n] : on_topic) records += n;
  auto count = AwaitCount(records);
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_EQ(*count, records) << "Druid's rows differ from the records of the druid topic";
  const std::map<uint32_t, int> in_druid = DruidIdCounts();
  EXPECT_EQ(in_druid, on_topic);
  const int64_t surplus = ExpectAllOnceOrMore(in_druid, feed.Alerts());
  EXPECT_GE(*count, static_cast<int64_t>(feed.Alerts()));
  RecordProperty("alerts", std::to_string(feed.Alerts()));
  RecordProperty("surplus", std::to_string(surplus));
  std::cout << GetParam().name << ": " << feed.Alerts() << " alerts, " << *count
            << " rows in Druid, surplus " << surplus << "\n";
}

const DeliveryCase kDeliveryCases[] = {
    // The service's defaults: a record is written again when its host record was not committed.
    {"AtLeastOnce", [](ServiceConfig&) {}},
};

INSTANTIATE_TEST_SUITE_P(Delivery, DruidIngestionKillTest, testing::ValuesIn(kDeliveryCases),
                         [](const testing::TestParamInfo<DeliveryCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
}  // namespace ids::e2e
