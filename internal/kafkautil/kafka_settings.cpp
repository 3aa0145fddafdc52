#include "internal/kafkautil/kafka_settings.h"

#include <algorithm>
#include <string_view>

#include "common/text/trim.h"
#include "internal/kafkautil/client_events.h"
#include "internal/tlsutils/tls_config.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

namespace {

// librdkafka backs off up to 10 s between attempts to reach a broker that went away, per
// connection (the group coordinator's is one of them). A broker that comes back would then stay
// unused for seconds: a stop in that window could neither commit nor leave the group within its
// wait. One second bounds that gap at a cost of one connection attempt a second while it is away.
constexpr char kReconnectBackoffMaxMs[] = "1000";

bool holdsChain(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t first = pem.find(kBegin);
  return first != std::string_view::npos &&
         pem.find(kBegin, first + kBegin.size()) != std::string_view::npos;
}

// TLS towards the brokers when it is enabled, from the files named at this moment. The broker's
// certificate is checked against the given CAs only, and its name against the host of the broker
// address.
Status applyTls(KafkaSettings& settings, const KafkaTls& files) {
  if (!files.enabled) return Status::Ok();
  auto tls = tlsutils::NewTlsConfig(files.keyFile, files.certificateFile, files.truststoreFile);
  if (!tls.ok()) {
    utils::Log().Error("Failure in setting tls config for kafka.");
    return tls.error();
  }
  settings.Set("security.protocol", "ssl");
  settings.Set("ssl.endpoint.identification.algorithm", "https");
  settings.Set("ssl.ca.pem", tls->ca_pem);
  if (tls->HasClientCertificate()) {
    // librdkafka 2.0.2 takes only the first certificate of ssl.certificate.pem; a chain has to
    // come from the file, which it reads with the chain. The file was read just now.
    if (holdsChain(tls->cert_chain_pem)) {
      settings.Set("ssl.certificate.location", files.certificateFile);
    } else {
      settings.Set("ssl.certificate.pem", tls->cert_chain_pem);
    }
    settings.Set("ssl.key.pem", tls->key_pem);
  }
  return Status::Ok();
}

}  // namespace

Error clientError(std::string_view text) { return Error{std::string(Trim(text, "\r\n"))}; }

KafkaSettings::KafkaSettings() : conf_(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL)) {
  // librdkafka's warnings and errors reach our log; its log lines come through this callback
  // from its own threads, since log.queue stays off.
  SetCallback<RdKafka::EventCb>("event_cb", &ProcessClientEvents());
}

void KafkaSettings::Set(const std::string& name, const std::string& value) {
  std::string errstr;
  if (conf_->set(name, value, errstr) != RdKafka::Conf::CONF_OK) reject(errstr);
}

std::string KafkaSettings::Get(const std::string& name) const {
  std::string value;
  if (conf_->get(name, value) != RdKafka::Conf::CONF_OK) return "";
  return value;
}

std::string brokerList(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

Result<KafkaSettings> consumerSettings(int32_t timeout_ms, const KafkaTls& tls,
                                       const std::function<std::string()>& rackId) {
  KafkaSettings s;
  // librdkafka rejects a read timeout below 10 ms, so 0 and negative values fail at creation.
  s.Set("socket.timeout.ms", std::to_string(timeout_ms));
  // librdkafka asks the broker for its API versions (api.version.request stays on) and picks the
  // highest common ones; this fallback is the protocol level assumed only if that request fails.
  s.Set("broker.version.fallback", "3.2.3");
  if (Status applied = applyTls(s, tls); !applied.ok()) return applied.error();
  s.Set("auto.offset.reset", "earliest");
  s.Set("client.id", "ids-server");
  if (std::string rack = rackId ? rackId() : std::string(); !rack.empty()) {
    s.Set("client.rack", rack);
  }
  // Offsets of records whose output was delivered are stored; librdkafka commits what was stored
  // once a second and when partitions are taken away or the consumer closes.
  s.Set("enable.auto.commit", "true");
  s.Set("auto.commit.interval.ms", "1000");
  s.Set("enable.auto.offset.store", "false");
  // Output of producers' transactions counts once committed; aborted output never.
  s.Set("isolation.level", "read_committed");
  s.Set("session.timeout.ms", "10000");
  s.Set("heartbeat.interval.ms", "3000");
  s.Set("max.poll.interval.ms", "60000");
  s.Set("reconnect.backoff.max.ms", kReconnectBackoffMaxMs);
  // Eager assignment: every rebalance revokes everything, so a session runs from one assignment
  // to the next revocation.
  s.Set("partition.assignment.strategy", "range");
  // Records fetched ahead wait in memory; under a back-log librdkafka's default (64 MB a
  // partition) would hold most of a worker's memory for no gain in speed.
  s.Set("queued.max.messages.kbytes", "4096");
  return s;
}

Result<KafkaSettings> producerSettings(const KafkaTls& tls,
                                       std::chrono::milliseconds message_timeout,
                                       int64_t queue_limit, int64_t queue_bytes,
                                       int64_t max_record_bytes, int64_t max_batch_bytes,
                                       const ProduceBatching& batching) {
  KafkaSettings s;
  if (Status applied = applyTls(s, tls); !applied.ok()) return applied.error();
  // Acknowledged means written to every in-sync replica: the consumer commits on that word. The
  // client's own retries then write each record once and in order per partition.
  s.Set("acks", "all");
  s.Set("enable.idempotence", "true");
  s.Set("request.timeout.ms", "10000");
  s.Set("message.send.max.retries", "3");
  s.Set("retry.backoff.ms", "100");
  s.Set("reconnect.backoff.max.ms", kReconnectBackoffMaxMs);
  // Batches are compressed whole, and the topics keep them as they came (the broker's own
  // compression.type "producer"): Druid's Kafka ingestion reads every codec here.
  s.Set("compression.type", batching.compression);
  // No batch larger than every topic takes, so that a size refusal is always one record's: a
  // record over the batch size travels alone, and no batch of good records is refused whole.
  // Records beyond what any topic takes fail in the client.
  const int64_t record_bytes = std::clamp<int64_t>(max_record_bytes, 1000, 1000000000);
  s.Set("message.max.bytes", std::to_string(record_bytes));
  const int64_t batch_bytes =
      batching.batch_bytes > 0 ? std::min(batching.batch_bytes, max_batch_bytes) : max_batch_bytes;
  s.Set("batch.size", std::to_string(std::clamp<int64_t>(batch_bytes, 1, record_bytes)));
  s.Set("queue.buffering.max.ms", std::to_string(batching.linger.count()));
  s.Set("partitioner", "random");
  s.Set("queue.buffering.max.messages", std::to_string(queue_limit));
  // Output records are as large as what a host record holds: without a byte bound, records of
  // megabytes by the thousand would be held in memory. A write waits while the queue is full.
  const int64_t kbytes = std::max((queue_bytes + 1023) / 1024, 2 * (record_bytes / 1024 + 1));
  s.Set("queue.buffering.max.kbytes", std::to_string(std::min<int64_t>(kbytes, 2147483647)));
  s.Set("message.timeout.ms", std::to_string(message_timeout.count()));
  // Every delivery is reported: an acknowledgement is what releases the consumed record.
  s.Set("delivery.report.only.error", "false");
  return s;
}

}  // namespace ids::kafkautil
