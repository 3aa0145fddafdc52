#include "test/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "testsupport/test_certs.h"

namespace ids::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::DeliveryErrors;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::InventoryRow;
using testsupport::ReadFile;

// Bounds a produce or read in the helpers that take no timeout of their own.
constexpr std::chrono::seconds kKafkaTimeout{30};
constexpr char kSitesPath[] = "/api/v1/sites";

// The path must match exactly, and anything else gets a 404. The second site carries just an id
// and a name, so the service also meets an entry without status and type.
HttpResponse SitesReply(const HttpRequest& request) {
  if (request.method != "GET" || request.path != kSitesPath) return HttpResponse::Json(404, "{}");
  return HttpResponse::Json(
      200, R"({"sites_info":[{"site_id":"site-default","name":"default","status":"ACTIVE",)"
           R"("type":"ONPREM"},{"site_id":"site-second","name":"second"}]})");
}

// YAML double-quoted scalar.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes are the two characters escaped, so a"b becomes "a\"b". Line breaks
    // and control characters pass through unchanged; callers should hand in single-line text.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Takes the properties by value, so these overrides do not reach the caller's map. With automatic
// commit and offset storing off, looking at a group leaves its committed offsets where the service
// put them.
Result<std::unique_ptr<RdKafka::KafkaConsumer>> MakeConsumer(KafkaProperties properties,
                                                             const std::string& group) {
  properties["group.id"] = group;
  properties["enable.auto.commit"] = "false";
  properties["enable.auto.offset.store"] = "false";
  auto conf = MakeConf(properties);
  if (!conf) return conf.error();
  std::string err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf->get(), err));
  if (!consumer) return Error{"consumer: " + err};
  return consumer;
}

// Owns the raw partition objects and frees them on every return path, the early error returns
// included. A copy would free the same pointers again, so keep it a local and pass its list.
struct PartitionList {
  std::vector<RdKafka::TopicPartition*> list;
  ~PartitionList() { RdKafka::TopicPartition::destroy(list); }
};

}  // namespace

// The pid separates test processes running side by side, the clock separates runs that reuse a
// pid, and the atomic counter separates calls that fall in the same clock tick or on different
// threads.
std::string Unique() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()) +
         "-" + std::to_string(counter++);
}

Result<std::unique_ptr<RdKafka::Conf>> MakeConf(const KafkaProperties& properties) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [name, value] : properties) {
    // The first rejected property ends the build, and its name goes into the error because the
    // client's text alone may not tell which test setting was wrong.
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) {
      return Error{"kafka property " + name + ": " + err};
    }
  }
  return conf;
}

// One compute per kind: two of the batches' own site, one of the default site.
std::vector<testsupport::InventoryRow> StandinInventory() {
  // The last number of a row is its timestamp text in epoch milliseconds, so change the two
  // together; neighbouring rows are a day, 86400000, apart. The first two addresses are the source
  // and destination that NumberedBatch gives its alerts.
  return {
      {"2024-04-01T08:00:00Z", "vm-web-1", kSite, "VM", {"10.1.0.11"}, 1711958400000},
      {"2024-04-02T08:00:00Z", "ctr-db-1", kSite, "CONTAINER", {"10.1.0.21"}, 1712044800000},
      {"2024-04-03T08:00:00Z", "bm-edge-1", kDefaultSite, "BAREMETAL", {"10.2.0.7"}, 1712131200000},
  };
}

std::vector<uint16_t> FreePorts(int count) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, which asks the kernel to pick an unused one; getsockname then reports
    // which it chose.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no free port";
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  // All sockets stay open until the last port is known, since closing one inside the loop would
  // let the kernel hand out the same port twice. They are closed before returning so that the
  // caller's process can bind the ports.
  for (int fd : fds) close(fd);
  return ports;
}

// The leading spaces in the literals are the YAML nesting, so a line has to stay under its own
// section. Optional settings that are unset are left out altogether, which leaves the service to
// its own defaults.
std::string ConfigYaml(const ServiceConfig& c) {
  std::ostringstream y;
  y << "kafka:\n"
    << "  broker: " << Quoted(c.broker) << "\n"
    << "  sslEnabled: " << (c.ssl_enabled ? "true" : "false") << "\n"
    << "  sslKeyFile: " << Quoted(c.ssl_key) << "\n"
    << "  sslCertificateFile: " << Quoted(c.ssl_cert) << "\n"
    << "  sslTruststoreFile: " << Quoted(c.ssl_truststore) << "\n"
    << "  topics:\n"
    << "    hostTopic: " << Quoted(c.host_topic) << "\n"
    << "    druidTopic: " << Quoted(c.druid_topic) << "\n";
  if (!c.dead_letter_topic.empty()) {
    y << "    deadLetterTopic: " << Quoted(c.dead_letter_topic) << "\n";
  }
  // The section opens when one of these three is set, since a bare key with nothing below it would
  // read as null. The commit interval and the transactional id prefix are written inside it, so
  // setting just those adds nothing to the file.
  if (c.max_in_flight || c.delivery_timeout_ms || c.exactly_once) {
    y << "  producer:\n";
    // The test is for presence, not value: a limit explicitly set to 0 is still written.
    if (c.max_in_flight) y << "    maxInFlight: " << *c.max_in_flight << "\n";
    if (c.delivery_timeout_ms) y << "    deliveryTimeout: " << *c.delivery_timeout_ms << "\n";
    if (c.exactly_once) y << "    exactlyOnce: true\n";
    if (c.commit_interval_ms) y << "    commitInterval: " << *c.commit_interval_ms << "\n";
    if (!c.transactional_id_prefix.empty()) {
      y << "    transactionalIdPrefix: " << Quoted(c.transactional_id_prefix) << "\n";
    }
  }
  y << "  consumer:\n"
    << "    timeout: 10000\n"
    << "    groupId: " << Quoted(c.group_id) << "\n"
    << "    retry: " << c.retry << "\n";
  if (!c.group_instance_id.empty()) {
    y << "    groupInstanceId: " << Quoted(c.group_instance_id) << "\n";
  }
  y << "druid:\n"
    << "  url: " << Quoted(c.druid_url) << "\n"
    << "  endpoint: druid/v2\n"
    << "  caPath: " << Quoted(c.druid_ca) << "\n"
    << "  queryContextId: ids-e2e\n";
  if (c.druid_max_retry_after_ms) y << "  maxRetryAfter: " << *c.druid_max_retry_after_ms << "\n";
  y << "cache:\n"
    << "  enabled: " << (c.cache_enabled ? "true" : "false") << "\n"
    << "  size: 1000\n"
    << "  ttl: 300\n"
    << "log:\n"
    << "  level: INFO\n"
    << "server:\n"
    << "  numThread: " << c.num_thread << "\n"
    << "  eventTimeToleranceInSec: " << c.tolerance_sec << "\n";
  if (c.admin_port != 0) y << "  adminPort: " << c.admin_port << "\n";
  y << "siteService:\n"
    << "  serviceName: 127.0.0.1\n"
    << "  port: " << Quoted(c.site_port) << "\n"
    << "  basePath: /api/v1/\n";
  return y.str();
}

void SetUuid(UuidMsg* msg, uint64_t left, uint64_t right) {
  msg->set_left(left);
  msg->set_right(right);
}

// Tries IPv4 first and falls back to IPv6. Text that is neither fails the test and leaves the
// address unset.
void SetIp(IpAddressMsg* msg, const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // IPv4 travels as a number in host order, so the bytes 10, 1, 0, 11 become 167837707. IPv6
    // below travels as its 16 raw bytes in network order.
    msg->set_ipv4(ntohl(v4.s_addr));
    return;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    ADD_FAILURE() << "not an address: " << text;
    return;
  }
  msg->set_ipv6(std::string(reinterpret_cast<const char*>(v6.s6_addr), sizeof v6.s6_addr));
}

// The returned alert belongs to the batch, so callers may go on setting fields through the pointer
// while the batch lives.
EventInfo* AddAlert(EventInfoMsg& batch, const std::string& src, const std::string& dst,
                    uint64_t time) {
  EventInfo* e = batch.add_event_info();
  SetIp(e->mutable_source_ip_address(), src);
  SetIp(e->mutable_destination_ip_address(), dst);
  e->set_event_time(time);
  return e;
}

// Alerts differ in nothing but their signature id, which runs from first to first + count - 1:
// first 5 and count 4 give 5, 6, 7 and 8. Loss and duplication checks rest on these ids not
// overlapping between batches.
EventInfoMsg NumberedBatch(uint32_t first, uint32_t count) {
  EventInfoMsg batch;
  SetUuid(batch.mutable_tn_uuid(), kNodeLeft, kNodeRight);
  SetUuid(batch.mutable_site_uuid(), kSiteLeft, kSiteRight);
  batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  for (uint32_t i = 0; i < count; ++i) {
    AddAlert(batch, "10.1.0.11", "10.1.0.21", kAlertTime)->set_signature_id(first + i);
  }
  return batch;
}

std::vector<uint32_t> IdRange(uint32_t first, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// Keeps record order and repeated ids, and gives up at the first record it cannot use, returning
// no partial list.
Result<std::vector<uint32_t>> SignatureIds(const std::vector<std::string>& records) {
  std::vector<uint32_t> out;
  for (const std::string& record : records) {
    nlohmann::json json = nlohmann::json::parse(record, nullptr, false);
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so it
    // ends here like a missing, negative or textual id. The object test comes first because the
    // key lookup after it needs an object.
    if (!json.is_object() || !json.contains("signatureId") ||
        !json["signatureId"].is_number_unsigned()) {
      return Error{"output record without a signatureId: " + record};
    }
    out.push_back(json["signatureId"].get<uint32_t>());
  }
  return out;
}

// Notes the end offset of each partition, then reads from the beginning until all those ends are
// reached. It is all or nothing: missing one end by the deadline is an error, while an empty topic
// returns an empty list without waiting. Records written meanwhile may be included but are not
// waited for. The deadline runs from entry, so slow metadata calls shorten the reading time.
Result<std::vector<TopicRecord>> ReadTopic(const KafkaProperties& properties,
                                           const std::string& topic,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int timeout_ms = static_cast<int>(timeout.count());
  // Read as Druid reads: committed transactions only. Their markers take offsets that no record
  // comes with, so a partition is read to its end once its position reaches it.
  KafkaProperties reader = properties;
  reader["isolation.level"] = "read_committed";
  reader["enable.partition.eof"] = "true";
  auto consumer = MakeConsumer(reader, "e2e-read-" + Unique());
  if (!consumer) return consumer.error();
  std::string err;
  // Declared after the consumer and therefore destroyed before it, as librdkafka wants topic
  // handles released before their client.
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(consumer->get(), topic, nullptr, err));
  if (!handle) return Error{"topic handle: " + err};
  RdKafka::Metadata* raw = nullptr;
  if (auto code = (*consumer)->metadata(false, handle.get(), &raw, timeout_ms);
      code != RdKafka::ERR_NO_ERROR) {
    return Error{"metadata of " + topic + ": " + RdKafka::err2str(code)};
  }
  // The client allocates the metadata and leaves freeing it to the caller.
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (metadata->topics()->size() != 1) return Error{"no metadata for " + topic};
  const auto partitions = metadata->topics()->at(0)->partitions()->size();

  std::map<int32_t, int64_t> end;  // partitions still to read, with their end offsets
  PartitionList assignment;
  for (int32_t p = 0; p < static_cast<int32_t>(partitions); ++p) {
    int64_t low = 0;
    int64_t high = 0;
    if (auto code = (*consumer)->query_watermark_offsets(topic, p, &low, &high, timeout_ms);
        code != RdKafka::ERR_NO_ERROR) {
      return Error{"watermarks of " + topic + ": " + RdKafka::err2str(code)};
    }
    // A partition with nothing in it is assigned but not waited for. The high watermark is one
    // past the last offset, so 5 means offsets up to 4.
    if (high > low) end[p] = high;
    assignment.list.push_back(
        RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  if (auto code = (*consumer)->assign(assignment.list); code != RdKafka::ERR_NO_ERROR) {
    return Error{"assign: " + RdKafka::err2str(code)};
  }
  std::vector<TopicRecord> records;
  std::string last_error = "none";
  while (!end.empty() && Clock::now() < deadline) {
    // The short wait lets the loop look at the deadline again even when no message comes; a
    // timeout arrives as an error code on the message and is ignored below.
    std::unique_ptr<RdKafka::Message> message((*consumer)->consume(100));
    if (message->err() == RdKafka::ERR_NO_ERROR) {
      TopicRecord record;
      record.partition = message->partition();
      record.offset = message->offset();
      if (const std::string* key = message->key()) record.key = *key;
      if (RdKafka::Headers* headers = message->headers()) {
        for (const RdKafka::Headers::Header& h : headers->get_all()) {
          const char* data = static_cast<const char*>(h.value());
          // A header whose value is null is stored as empty text, because building a string from a
          // null pointer is not allowed.
          record.headers.emplace_back(h.key(), data ? std::string(data, h.value_size()) : "");
        }
      }
      record.value.assign(static_cast<const char*>(message->payload()), message->len());
      records.push_back(std::move(record));
      auto it = end.find(message->partition());
      // With an end of 5, the record at offset 4 finishes the partition, as 4 + 1 reaches 5.
      if (it != end.end() && message->offset() + 1 >= it->second) end.erase(it);
    } else if (message->err() == RdKafka::ERR__PARTITION_EOF) {
      auto it = end.find(message->partition());
      // Covers a partition that closes with a transaction marker. With the last record at offset
      // 4, a marker at 5 and an end of 6, the test above sees 5 and stays open; the
      // end-of-partition event then reports position 6 and closes it.
      if (it != end.end() && message->offset() >= it->second) end.erase(it);
    } else if (message->err() != RdKafka::ERR__TIMED_OUT) {
      // Client errors are remembered rather than returned, since librdkafka recovers from many by
      // itself. The last one is reported if the deadline passes.
      last_error = message->errstr();
    }
  }
  (*consumer)->close();
  if (!end.empty()) {
    return Error{"read only " + std::to_string(records.size()) + " records of " + topic +
                 " in time; last client error: " + last_error};
  }
  // Partitions arrive interleaved in no fixed order; sorting gives tests the same sequence on each
  // run and keeps every partition in offset order.
  std::sort(records.begin(), records.end(), [](const TopicRecord& a, const TopicRecord& b) {
    return std::pair(a.partition, a.offset) < std::pair(b.partition, b.offset);
  });
  return records;
}

std::optional<std::string> Header(const TopicRecord& record, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : record.headers) {
    if (key != name) continue;
    // A repeated header gives the same answer as a missing one, so a test that expects a value
    // also fails when the service writes the header twice.
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

std::vector<std::string> Values(const std::vector<TopicRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value);
  return out;
}

// Returns the ids sorted with duplicates kept. On a read or parse error it records a failure and
// returns an empty list, so emptiness alone does not prove an empty topic.
std::vector<uint32_t> OutputIds(const testsupport::KafkaBroker& broker, const std::string& topic) {
  auto all = ReadTopic(broker.Plaintext(), topic, kKafkaTimeout);
  EXPECT_TRUE(all.ok()) << all.error().message;
  if (!all.ok()) return {};
  auto ids = SignatureIds(Values(*all));
  EXPECT_TRUE(ids.ok()) << ids.error().message;
  if (!ids.ok()) return {};
  std::sort(ids->begin(), ids->end());
  return *ids;
}

std::map<uint32_t, int> IdCounts(const testsupport::KafkaBroker& broker, const std::string& topic) {
  std::map<uint32_t, int> out;
  // A new key starts at 0, so ids 1, 2, 2 give 1 once and 2 twice. Ids that were not seen have no
  // entry, which is how ExpectAllOnceOrMore finds losses.
  for (uint32_t id : OutputIds(broker, topic)) ++out[id];
  return out;
}

// Polls until the group's offsets equal the expected ends in every partition; an offset past its
// end does not count as a match. The keys of the ends must be the partitions 0 to size - 1,
// because only their number is passed on.
bool AwaitCommitted(const testsupport::KafkaBroker& broker, const ServiceConfig& config,
                    const std::map<int32_t, int64_t>& ends, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::map<int32_t, int64_t> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto committed = CommittedOffsets(broker.Plaintext(), config.group_id, config.host_topic,
                                      static_cast<int>(ends.size()), std::chrono::seconds(5));
    // A failed query is retried until the deadline, as the broker or the group's coordinator may
    // be briefly unavailable.
    if (committed.ok()) {
      if (*committed == ends) return true;
      last = *committed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Lists all partitions of the last successful query, matching ones too, so the one that lags can
  // be seen next to the rest.
  for (const auto& [p, offset] : last) {
    ADD_FAILURE() << "partition " << p << " committed " << offset << " of " << ends.at(p);
  }
  return false;
}

// Places each value on the partition given, bypassing the partitioner, and succeeds only if the
// broker acknowledged all of them. After an error, part of the values may already be on the topic.
Status ProduceToPartitions(const KafkaProperties& properties, const std::string& topic,
                           const std::vector<std::pair<int32_t, std::string>>& values,
                           std::chrono::milliseconds timeout) {
  // The producer calls back into this object while it polls and flushes, so it must outlive the
  // producer; being declared first sees to that.
  DeliveryErrors delivery;
  auto conf = MakeConf(properties);
  if (!conf) return conf.error();
  std::string err;
  // Idempotence keeps a partition's values in order when a first attempt is retried.
  if ((*conf)->set("dr_cb", &delivery, err) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("message.timeout.ms", std::to_string(timeout.count()), err) !=
          RdKafka::Conf::CONF_OK ||
      (*conf)->set("enable.idempotence", "true", err) != RdKafka::Conf::CONF_OK) {
    return Error{err};
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
  if (!producer) return Error{"producer: " + err};
  for (const auto& [partition, value] : values) {
    RdKafka::ErrorCode code;
    // A full local queue is no failure: polling serves delivery reports, which frees room, and the
    // same value is tried again, so none is skipped or overtaken. The client copies the payload,
    // so the cast does not lead to a write into the caller's string.
    while ((code = producer->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY,
                                     const_cast<char*>(value.data()), value.size(), nullptr, 0, 0,
                                     nullptr)) == RdKafka::ERR__QUEUE_FULL) {
      producer->poll(100);
    }
    if (code != RdKafka::ERR_NO_ERROR) return Error{"produce: " + RdKafka::err2str(code)};
  }
  // Waits five seconds beyond the message timeout, so that undelivered values have expired and
  // been reported as failures before the counts are checked.
  producer->flush(static_cast<int>(timeout.count()) + 5000);
  if (delivery.failed() > 0 || producer->outq_len() > 0) {
    return Error{std::to_string(delivery.failed()) + " values not delivered to " + topic + ": " +
                 delivery.first()};
  }
  return Status::Ok();
}

// Deals the batches round the partitions and numbers their alerts without gaps. Three batches of 4
// alerts on 2 partitions put ids 1 to 4 on partition 0, 5 to 8 on partition 1, and 9 to 12 on
// partition 0 again.
std::vector<std::pair<int32_t, std::string>> Backlog(uint32_t batches, uint32_t alerts,
                                                     int partitions) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (uint32_t b = 0; b < batches; ++b) {
    out.emplace_back(static_cast<int32_t>(b % static_cast<uint32_t>(partitions)),
                     NumberedBatch(1 + b * alerts, alerts).SerializeAsString());
  }
  return out;
}

Feed::Feed(const testsupport::KafkaBroker& broker, std::string topic, int partitions,
           uint32_t alerts)
    : broker_(broker), topic_(std::move(topic)), partitions_(partitions), alerts_(alerts) {
  // Starting every partition at 0 keeps the ends complete, including partitions that have received
  // no batch yet.
  for (int32_t p = 0; p < partitions; ++p) ends_[p] = 0;
}

// Writes as many batches as it takes to be `lead` ahead of what the service has handled, numbered
// as in Backlog. With 100 written, 30 handled and a lead of 100 it adds 30; when already far
// enough ahead it writes nothing. The counters move before the write, so a test should stop at an
// error rather than go on with this feed.
Status Feed::TopUp(int64_t handled, int64_t lead) {
  std::vector<std::pair<int32_t, std::string>> batches;
  for (; written_ < handled + lead; ++written_) {
    const auto p = static_cast<int32_t>(written_ % partitions_);
    const auto first = static_cast<uint32_t>(1 + written_ * alerts_);
    batches.emplace_back(p, NumberedBatch(first, alerts_).SerializeAsString());
    // One record takes one offset here, so the count is also the partition's end offset, provided
    // the topic began empty and has no other writer.
    ++ends_[p];
  }
  if (batches.empty()) return Status::Ok();
  return ProduceToPartitions(broker_.Plaintext(), topic_, batches, kKafkaTimeout);
}

// Expects the ids 1 to count to be present, and returns how many records exceed one per id. Counts
// of 1 for id 1 and 3 for id 2 give 2 repeats; with a count of 3, id 3 is then reported as lost.
int64_t ExpectAllOnceOrMore(const std::map<uint32_t, int>& counts, uint32_t count) {
  int64_t repeats = 0;
  uint32_t missing = 0;
  for (uint32_t id = 1; id <= count; ++id) {
    auto it = counts.find(id);
    if (it == counts.end()) {
      ++missing;
    } else {
      repeats += it->second - 1;
    }
  }
  EXPECT_EQ(missing, 0u) << "alerts lost";
  // The ids found in range number count - missing, so a larger map holds an id from outside. Ids
  // 1, 2 and 9 with a count of 3 have one missing, and 3 entries against the expected 2 fail.
  EXPECT_EQ(counts.size(), count - missing) << "ids that were never sent";
  return repeats;
}

Result<std::map<int32_t, int64_t>> CommittedOffsets(const KafkaProperties& properties,
                                                    const std::string& group,
                                                    const std::string& topic, int partitions,
                                                    std::chrono::milliseconds timeout) {
  // A consumer that never subscribes reads the group's offsets without joining it.
  auto consumer = MakeConsumer(properties, group);
  if (!consumer) return consumer.error();
  PartitionList list;
  for (int32_t p = 0; p < partitions; ++p) {
    list.list.push_back(RdKafka::TopicPartition::create(topic, p));
  }
  auto code = (*consumer)->committed(list.list, static_cast<int>(timeout.count()));
  (*consumer)->close();
  if (code != RdKafka::ERR_NO_ERROR) return Error{"committed: " + RdKafka::err2str(code)};
  std::map<int32_t, int64_t> out;
  // A partition without a commit comes back as librdkafka's negative invalid offset, not as 0, so
  // it can be told from a commit at the very start.
  for (const auto* tp : list.list) out[tp->partition()] = tp->offset();
  return out;
}

// Depends on the wording of the service's log line. A line that has the prefix but not the full
// layout fails the test instead of being quietly dropped, so a changed message cannot pass for
// missing records.
std::vector<ReceivedLine> Received(ServiceProcess& process) {
  static const std::regex kLine(R"(Message topic:".*" partition:(\d+) offset:(\d+)\. Total:(\d+))");
  std::vector<ReceivedLine> out;
  for (const std::string& line : process.Lines("Message topic:")) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) {
      ADD_FAILURE() << "unexpected record line: " << line;
      continue;
    }
    out.push_back({std::stoi(m[1]), std::stoll(m[2]), std::stoull(m[3])});
  }
  return out;
}

// Returns one entry per claim line in log order, so rebalances can be followed. A line that does
// not name the topic gives an empty entry, which stands for a claim without any of its partitions.
std::vector<std::vector<int32_t>> SetupClaims(ServiceProcess& process, const std::string& topic) {
  std::vector<std::vector<int32_t>> out;
  const std::string key = topic + ":[";
  for (const std::string& line : process.Lines("Setup consuming session claim: ")) {
    std::vector<int32_t> partitions;
    if (auto at = line.find(key); at != std::string::npos) {
      // Cuts out the text between the brackets. In "t:[0 2]" the key is 3 long and starts at 0,
      // the closing bracket is at 6, and 6 - 0 - 3 leaves the three characters "0 2". The numbers
      // must be separated by spaces, as reading stops at anything else.
      std::istringstream list(line.substr(at + key.size(), line.find(']', at) - at - key.size()));
      for (int32_t p = 0; list >> p;) partitions.push_back(p);
    }
    out.push_back(std::move(partitions));
  }
  return out;
}

// VmHWM is the kernel's high-water mark, so memory released since still counts. The process must
// be running, because the line is gone once it has exited, and the answer is then 0.
int64_t PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; the number parser skips the blanks after it and stops
    // before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// A failed connection does not throw but shows in connected_, which callers check first. The
// ten-second limits are set after connecting, so they apply to sending and receiving alone.
Socket::Socket(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

void Socket::Send(const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    // The kernel may accept part of the data, hence the loop. MSG_NOSIGNAL makes a peer that has
    // hung up an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string Socket::ReadAll() {
  std::string out;
  char buf[4096];
  // Ends when the peer closes, on an error or after ten seconds of silence, and returns whatever
  // had arrived by then.
  for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::optional<HttpAnswer> HttpGet(uint16_t port, const std::string& target) {
  Socket s(port);
  if (!s.Connected()) return std::nullopt;
  // Asking the server to close the connection is what ends ReadAll; a connection kept alive would
  // hold it until the receive timeout.
  s.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string reply = s.ReadAll();
  // The version and its space take nine characters and the status code three, so twelve are needed
  // before the code can be cut out at position 9.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return std::nullopt;
  const auto body = reply.find("\r\n\r\n");
  return HttpAnswer{std::stoi(reply.substr(9, 3)),
                    body == std::string::npos ? "" : reply.substr(body + 4)};
}

// The three ports serve plaintext, TLS and the controller, in that order. They are chosen once, so
// a broker stopped and started again returns at the same addresses, with the same directory.
OwnBroker::OwnBroker(std::map<std::string, std::string> settings)
    : ports_(FreePorts(3)), settings_(std::move(settings)) {}

OwnBroker::~OwnBroker() {
  // A stopped process would not act on the SIGTERM of kafka.sh.
  if (paused_) static_cast<void>(Resume());
  static_cast<void>(Stop());
}

Status OwnBroker::Start() {
  std::string args = "start --dir '" + dir_.Path().string() + "' --port " +
                     std::to_string(ports_[0]) + " --tls-port " + std::to_string(ports_[1]) +
                     " --controller-port " + std::to_string(ports_[2]);
  // Keys and values are put in single quotes for the shell, so they must not contain one
  // themselves.
  for (const auto& [key, value] : settings_) args += " --set '" + key + "=" + value + "'";
  return Run(args);
}

Status OwnBroker::Stop() { return Run("stop --dir '" + dir_.Path().string() + "'"); }

// SIGSTOP freezes the broker while the kernel keeps its connections open, so clients see silence
// rather than a disconnect. The flag is set only if the signal went out, and tells the destructor
// to resume first.
Status OwnBroker::Pause() {
  Status paused = Signal(SIGSTOP);
  if (paused.ok()) paused_ = true;
  return paused;
}

Status OwnBroker::Resume() {
  Status resumed = Signal(SIGCONT);
  if (resumed.ok()) paused_ = false;
  return resumed;
}

testsupport::KafkaBroker OwnBroker::Addresses() const {
  return {
      .bootstrap = "127.0.0.1:" + std::to_string(ports_[0]),
      .tls_bootstrap = "127.0.0.1:" + std::to_string(ports_[1]),
      .ca = dir_.File("certs/ca.pem"),
      .client_cert = dir_.File("certs/client.pem"),
      .client_key = dir_.File("certs/client.key"),
  };
}

Status OwnBroker::Run(const std::string& args) {
  const std::string command =
      "'" IDS_KAFKA_SCRIPT "' " + args + " >>'" + dir_.File("kafka-sh.log") + "' 2>&1";
  // This is a wait status, not an exit code: a script that exits with 1 shows as 256 in the error.
  // Death by a signal counts as a failure as well.
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{command + " failed with status " + std::to_string(status)};
  }
  return Status::Ok();
}

Status OwnBroker::Signal(int signal) {
  // kafka.sh keeps the pid of the broker's JVM. As there, a pid counts only while its command line
  // names the broker and this directory, so a reused pid is never signalled.
  const std::string pid_text = ReadFile(dir_.File("kafka.pid"));
  // Empty or non-numeric text becomes 0, which the test below rejects; kill with 0 would signal
  // the test's own process group.
  const pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates the arguments with NUL bytes. As spaces they let the search text match
  // the main class up to the end of its argument.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  if (pid <= 0 || cmdline.find("kafka.Kafka ") == std::string::npos ||
      cmdline.find(dir_.Path().filename().string()) == std::string::npos) {
    return Error{"no broker running in " + dir_.Path().string()};
  }
  if (kill(pid, signal) != 0) return Error{"kill " + pid_text + ": " + std::strerror(errno)};
  return Status::Ok();
}

void ServiceTest::SetUp() {
  const auto& broker = testsupport::KafkaBroker::Ensure();
  ASSERT_TRUE(broker.ok()) << broker.error().message;
  broker_ = &broker.value();
  const auto& certs = testsupport::GeneratedCerts();
  // The service's Kafka settings take a single truststore path, so the broker's CA and the
  // generated CA are joined in one PEM file.
  trust_bundle_ = dir_.Write("trust.pem", ReadFile(broker_->ca) + ReadFile(certs.ca));
  // The sites service accepts the clients of all three CAs, so that a client certificate that the
  // broker refuses still gets the default site.
  const std::string client_cas = dir_.Write(
      "sites-clients.pem", ReadFile(broker_->ca) + ReadFile(certs.ca) + ReadFile(certs.other_ca));
  auto sites = testsupport::HttpServer::Start(
      SitesReply, testsupport::ServerTls{certs.server_cert, certs.server_key, client_cas});
  ASSERT_TRUE(sites.ok()) << sites.error().message;
  sites_ = std::move(sites).value();
  auto druid = testsupport::DruidStandin::Start(
      StandinInventory(), testsupport::ServerTls{certs.server_cert, certs.server_key, ""});
  ASSERT_TRUE(druid.ok()) << druid.error().message;
  druid_ = std::move(druid).value();
}

void ServiceTest::TearDown() {
  // Service output is long, so it is printed just for failed tests.
  if (!HasFailure()) return;
  for (const auto& process : processes_) {
    std::cerr << "---- output of " << process->OutputPath() << " ----\n"
              << process->Output() << "---- end ----\n";
  }
}

// Without a broker argument the shared one is used. The client key, certificate and trust bundle
// come from the shared broker in either case, so a TLS test on another broker has to replace them.
Result<ServiceConfig> ServiceTest::NewConfig(int host_partitions, int druid_partitions,
                                             const testsupport::KafkaBroker* broker) {
  if (broker == nullptr) broker = broker_;
  auto host = broker->CreateTopic("e2e-host", host_partitions);
  if (!host) return host.error();
  auto druid = broker->CreateTopic("e2e-druid", druid_partitions);
  if (!druid) return druid.error();
  ServiceConfig config;
  config.broker = broker->bootstrap;
  config.host_topic = *host;
  config.druid_topic = *druid;
  // A new group has no committed offsets, so no test resumes from the position of another.
  config.group_id = "e2e-group-" + Unique();
  config.ssl_key = broker_->client_key;
  config.ssl_cert = broker_->client_cert;
  config.ssl_truststore = trust_bundle_;
  config.druid_url = druid_->BaseUrl();
  config.druid_ca = testsupport::GeneratedCerts().ca;
  config.site_port = std::to_string(sites_->Port());
  return config;
}

// Config, filter file and log are named after `name`, so services running side by side in one test
// need different names. On failure the test is marked failed and null is returned, which the
// caller must check before use.
ServiceProcess* ServiceTest::Start(const ServiceConfig& config, const std::string& name) {
  std::filesystem::create_directories(dir_.Path() / name);
  dir_.Write(name + "/ids_config.yaml", ConfigYaml(config));
  // Without a filter the file holds JSON null, while an empty filter list is written as [], so the
  // service can tell the two apart.
  std::string filter = "null";
  if (config.filter_hosts) {
    filter = nlohmann::json(*config.filter_hosts).dump();
  }
  const std::string filter_path = dir_.Write(name + "/filter_hosts.json", filter);
  auto process = ServiceProcess::Start(IDS_SERVER_BINARY,
                                       {{"IDS_SERVER_CONFIG_DIR", (dir_.Path() / name).string()},
                                        {"IDS_SERVER_CONFIG_NAME", "ids_config"},
                                        {"FILTER_HOSTS_FILE", filter_path}},
                                       dir_.File(name + ".log"));
  if (!process) {
    ADD_FAILURE() << process.error().message;
    return nullptr;
  }
  processes_.push_back(std::move(process).value());
  // The fixture keeps ownership. The process object stays in place when the vector grows, so
  // earlier pointers remain valid through further starts.
  return processes_.back().get();
}

// Writes to the shared broker whatever broker the config names; a test with its own broker can use
// ProduceToPartitions with that broker's properties.
Status ServiceTest::Produce(const std::string& topic, const std::vector<std::string>& values) {
  return testsupport::ProduceValues(broker_->Plaintext(), topic, values, kKafkaTimeout);
}

Result<std::vector<std::string>> ServiceTest::AwaitOutput(const std::string& topic,
                                                          std::size_t count) {
  return testsupport::ConsumeValues(broker_->Plaintext(), topic, count, kKafkaTimeout);
}

}  // namespace ids::e2e
