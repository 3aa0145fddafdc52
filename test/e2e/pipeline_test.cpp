// The service process from host topic to druid topic: exact output records, the host filter and
// the future-time cut of a batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "test/e2e/e2e_support.h"
#include "test/e2e/golden_records.h"

namespace ids::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

// Both batches are in the topic before the service starts, and there is one partition, so the
// order of the output is fixed and can be compared as a whole.
TEST_F(ServiceTest, BatchesBecomeExactRecordsInBatchOrder) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_TRUE(Produce(config->host_topic,
                      {SiteBatch().SerializeAsString(), DefaultSiteBatch().SerializeAsString()})
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  // Three events of the first batch and two of the second.
  auto out = AwaitOutput(config->druid_topic, 5);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  // Read again after the stop, when the service can write no more: a surplus record that came
  // after the awaited five would show up here.
  auto all = ReadTopic(Broker().Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(all.ok()) << all.error().message;
  for (const TopicRecord& record : *all) {
    // Asks for no key at all, which Kafka keeps apart from an empty one.
    EXPECT_FALSE(record.key.has_value()) << "offset " << record.offset;
    EXPECT_THAT(record.headers, IsEmpty()) << "offset " << record.offset;
  }
  EXPECT_EQ(Values(*all), GoldenRecords());

  EXPECT_THAT(service->Lines("Successfully retrieve default site ID: site-default"), SizeIs(1));
  EXPECT_THAT(service->Lines("Processed 3 events in current msg. Total 3"), SizeIs(1));
  // The total runs on across batches: 3 from the first and 2 from this one.
  EXPECT_THAT(service->Lines("Processed 2 events in current msg. Total 5"), SizeIs(1));
  EXPECT_THAT(service->Lines("Received millisecond timestamp: 1750000001234"), SizeIs(1));
  EXPECT_THAT(service->Lines("Done server!"), SizeIs(1));
  // One lookup at start; the batch without a site found the default already known.
  EXPECT_THAT(sites_->Requests(), SizeIs(1));
}

// Three records, of which only the middle one comes from the node in the filter. Its id, 303, must
// be the whole output; 301, 302 and 304 must be missing.
TEST_F(ServiceTest, HostFilterSkipsOtherTransportNodes) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->filter_hosts = std::vector<std::string>{kNode};
  EventInfoMsg other = NumberedBatch(301, 2);
  // The left half stays the same and the right half is one higher, so a filter that compared only
  // the first half would let this batch through.
  SetUuid(other.mutable_tn_uuid(), kNodeLeft, kNodeRight + 1);
  EventInfoMsg no_node = NumberedBatch(304, 1);
  // A batch that names no node matches no entry of the filter and must be skipped like a foreign
  // one.
  no_node.clear_tn_uuid();
  ASSERT_TRUE(Produce(config->host_topic,
                      {other.SerializeAsString(), NumberedBatch(303, 1).SerializeAsString(),
                       no_node.SerializeAsString()})
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  // Records of one partition are handled in order: the last skip comes after the handled batch.
  ASSERT_TRUE(service->WaitForLines("Skipping message due to host filter", 2, kWait));
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto all = ReadTopic(Broker().Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(all.ok()) << all.error().message;
  auto ids = SignatureIds(Values(*all));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_THAT(*ids, ElementsAre(303u));
  EXPECT_THAT(service->Lines("Filtering hosts [" + std::string(kNode) + "] from file "), SizeIs(1));
  // One line for each message, not for each alert: the batch of 301 and 302 gives one, the batch
  // without a node the other.
  EXPECT_THAT(service->Lines("Skipping message due to host filter"), SizeIs(2));
  // A skip is an ordinary outcome and must not be reported as a failed message.
  EXPECT_THAT(service->Lines("Error handling ids-data."), IsEmpty());
}

// RFC 3339 in UTC without fraction.
std::string Rfc3339(int64_t seconds) {
  // Used to build the time the service is expected to log; 0 gives 1970-01-01T00:00:00Z, 20
  // characters that fit the buffer below with their null.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// An event from the future ends its batch at that point: 401 and 402, which come before it, are
// still written, 403 is refused, and 404 is dropped although its own time was not changed. The
// next batch, 405, is handled as usual.
TEST_F(ServiceTest, FutureTimeEndsItsBatch) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // One day ahead in whole seconds, far enough that neither the length of the run nor a small
  // clock difference lets the time become past.
  const int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         86400;
  EventInfoMsg cut = NumberedBatch(401, 4);
  // Index 2 is the third event, id 403.
  cut.mutable_event_info(2)->set_event_time(static_cast<uint64_t>(future));
  ASSERT_TRUE(Produce(config->host_topic,
                      {cut.SerializeAsString(), NumberedBatch(405, 1).SerializeAsString()})
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  // Only the batch of 405 can give this line, and with one partition it is handled after the cut
  // batch, so both are done with by then.
  ASSERT_TRUE(service->WaitForLines("Processed 1 events", 1, kWait));
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto all = ReadTopic(Broker().Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(all.ok()) << all.error().message;
  auto ids = SignatureIds(Values(*all));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_THAT(*ids, ElementsAre(401u, 402u, 405u));
  EXPECT_THAT(service->Lines("Timestamp parsing error. Skipping message."), SizeIs(1));
  // The logged time must be the very second that was sent, written in UTC.
  EXPECT_THAT(service->Lines("Error handling ids-data. event timestamp later than current time: " +
                             Rfc3339(future)),
              SizeIs(1));
  // Only the second batch counts: the first failed part-way.
  EXPECT_THAT(service->Lines("Processed "), ElementsAre(HasSubstr("Processed 1 events in current "
                                                                  "msg. Total 1")));
}

}  // namespace
}  // namespace ids::e2e
