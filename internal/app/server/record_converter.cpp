#include "internal/app/server/record_converter.h"

#include <span>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/time/utc_text.h"
#include "ids_event.pb.h"
#include "internal/app/server/field_conversion.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using utils::Log;

const TimePoint kIntervalStart{};  // 1970-01-01T00:00:00Z

// Records at least this large are parsed into a message of their own, not the thread's reused
// one, so that what one large record needed is given back once it is handled.
constexpr size_t kReusedParseBytes = 64 << 10;

bool AlertsOverLimit(std::span<const uint8_t> bytes, int limit);
Status checkIdsDataValid(const wire::Event& event);
std::string& EncodeBuffer();

}  // namespace

void DefaultSite::Set(std::string site) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultSiteId = std::move(site);
}

void DefaultSite::Get(std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (defaultSiteId == constants::kUnknown) defaultSiteId = lookup_();
  out = defaultSiteId;
}

RecordConverter::RecordConverter(ConverterSettings settings, filterhost::FilterHost filter,
                                 DefaultSite& site, kafkautil::ProducerUtils& output,
                                 datautil::DBAccessInterface& inventory,
                                 ttlcache::IpComputeTTLCache* cache, clock::WallNow now,
                                 QueryFlights* flights)
    : settings_(settings),
      filterHost_(std::move(filter)),
      defaultSite_(site),
      producer_(output),
      enrichment_(inventory, cache, flights),
      now_(std::move(now)) {}

Status RecordConverter::processMessage(const kafkautil::ConsumedRecord& record,
                                       const std::string& topic) {
  if (record.value.size() > kMaxHostRecordBytes) {
    Log().Error(metrics::Service().batches.tooLarge,
                "Host record of %v bytes is over the limit of %v bytes. Skipping message.",
                record.value.size(), kMaxHostRecordBytes);
    return Error{"host record over the size limit"};
  }
  if (AlertsOverLimit(record.value, kMaxAlertsPerBatch)) {
    Log().Error(metrics::Service().batches.tooLarge,
                "Host record of more than %v alerts. Skipping message.", kMaxAlertsPerBatch);
    return Error{"host record over the alert limit"};
  }
  // One batch per thread, refilled, so that decoding reuses its storage; a large record gets its
  // own.
  thread_local wire::Batch reused;
  std::optional<wire::Batch> own;
  wire::Batch& msg = record.value.size() < kReusedParseBytes ? reused : own.emplace();
  const std::string_view bytes(reinterpret_cast<const char*>(record.value.data()),
                               record.value.size());
  if (!wire::DecodeBatch(bytes, msg)) {
    Log().Error(metrics::Service().batches.undecodable, "Proto parsing ids-data message error");
    return Error{"proto: cannot parse invalid wire-format data"};
  }
  if (Log().Enabled(utils::Level::Debug)) {
    // The debug view is libprotobuf's, which reads what the decoder read.
    EventInfoMsg parsed;
    parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    Log().Debug("proto message at topic:%v, \n%s", record.topic,
                utils::Verbatim{utils::GetPrettyJsonStr(parsed)});
  }

  std::string tn_uuid;
  if (msg.tn_uuid.has) {
    writeUuid(msg.tn_uuid.value, tn_uuid);
  } else {
    Log().Warn("TnUuid not valid: %v. Continue processing..", "uuid nil error");
  }
  if (!filterHost_.Filter(tn_uuid)) {
    Log().Info(metrics::Service().batches.filtered, "Skipping message due to host filter");
    return {};
  }
  return convertAndSend(topic, msg, record.source);
}

Status RecordConverter::convertAndSend(const std::string& topic, const wire::Batch& msg,
                                       kafkautil::TrackedRecord* source) {
  std::optional<BatchAnswers> prefetched;
  if (settings_.batchLookups) prefetched = prefetchOwners(msg);
  // One record per thread, cleared for each alert: its texts keep their storage.
  thread_local IdsJsonEvent record;
  thread_local BatchTexts texts;
  transportNodeText(msg, texts.transportNode);
  texts.siteNamed = msg.site_uuid.has;
  if (texts.siteNamed) computeSiteId(msg, texts.site);
  for (size_t i = 0; i < msg.size(); ++i) {
    record.Clear();
    Status converted =
        processIdsEvent(msg[i], msg, texts, prefetched ? &*prefetched : nullptr, record);
    if (!converted.ok()) return converted;
    // A record whose partition is handed over past its deadline gives up between alerts: its
    // lookups may have been cut short, and the next owner reads it again.
    if (source != nullptr && source->Cancelled()) {
      source->Abandon();
      metrics::Service().batches.unsent.Inc();
      return Error{"output cut short by a hand-over"};
    }
    Log().Debug("Sending event %d to topic %v", i, topic);
    if (Status sent = sendIdsDataToTopic(topic, record, source); !sent.ok()) {
      metrics::Service().batches.unsent.Inc();
      return sent;
    }
  }
  const auto n = static_cast<uint64_t>(msg.size());
  const uint64_t total = eventCount_.fetch_add(n) + n;
  Log().Info(metrics::Service().batches.handled, "Processed %v events in current msg. Total %v", n,
             total);
  return {};
}

BatchAnswers RecordConverter::prefetchOwners(const wire::Batch& msg) {
  // The batch's site as the alerts will see it, without the log lines they write.
  std::string site;
  computeSiteId(msg, site);
  std::vector<std::pair<std::string, TimePoint>> wanted;
  for (size_t i = 0; i < msg.size(); ++i) {
    const wire::Event& event = msg[i];
    // The alerts from the first that fails on are not converted.
    if (!event.source_ip_address.has || !event.destination_ip_address.has ||
        !event.event_time.has) {
      break;
    }
    const AlertTime time = ReadAlertTime(static_cast<int64_t>(event.event_time.value), now_(),
                                         settings_.eventTimeToleranceSec);
    if (!time.time.ok()) break;
    for (std::string& ip : lookedUpAddresses(event, msg)) {
      wanted.emplace_back(std::move(ip), TimePoint{*time.time});
    }
  }
  return enrichment_.Prefetch(wanted, kIntervalStart, site);
}

Status RecordConverter::processIdsEvent(const wire::Event& event, const wire::Batch& msg,
                                        BatchTexts& texts, const BatchAnswers* prefetched,
                                        IdsJsonEvent& record) {
  if (Status valid = checkIdsDataValid(event); !valid.ok()) return valid;

  if (!texts.siteNamed) computeSiteId(msg, texts.site);
  record.eventOriginSite = texts.site;
  convertIdsEventFields(record, event, msg, texts.transportNode);

  auto time = translateTimestampUTC(static_cast<int64_t>(event.event_time.value));
  if (!time.ok()) {
    Log().Error(metrics::Service().batches.futureTime,
                "Timestamp parsing error. Skipping message.");
    return time.error();
  }
  record.eventTime = time->time_since_epoch().count();
  const TimePoint end{*time};
  if (Log().Enabled(utils::Level::Debug)) {
    Log().Debug("Time interval from %v to %v", UtcText(Seconds{}, UtcLayout::kGoDefault),
                UtcText(*time, UtcLayout::kGoDefault));
  }
  enrichment_.enrichIpInfo(event, msg, record, kIntervalStart, texts.site, end, prefetched);
  return {};
}

void RecordConverter::computeSiteId(const wire::Batch& msg, std::string& out) {
  // A present site always renders.
  if (msg.site_uuid.has) {
    writeUuid(msg.site_uuid.value, out);
  } else {
    defaultSite_.Get(out);
  }
}

Result<Seconds> RecordConverter::translateTimestampUTC(int64_t value) const {
  AlertTime time = ReadAlertTime(value, now_(), settings_.eventTimeToleranceSec);
  if (time.milliseconds) Log().Info("Received millisecond timestamp: %v", value);
  return std::move(time.time);
}

Status RecordConverter::sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                                           kafkautil::TrackedRecord* source) {
  std::string& json = EncodeBuffer();
  EncodeIdsJsonEvent(record, json);
  Log().Debug("Sending event json: %v", json);
  return producer_.WriteIdsEventMessage(topic, json, source);
}

namespace {

// Whether a batch's bytes hold more than `limit` alerts, counted on the wire without building
// them: a record of tiny alerts would otherwise cost tens of times its size once parsed. A
// malformed record counts as within the limit; parsing tells it apart.
bool AlertsOverLimit(std::span<const uint8_t> bytes, int limit) {
  using google::protobuf::internal::WireFormatLite;
  // An alert takes at least two bytes (its tag and a zero length): the common small batch cannot
  // hold too many, and is not walked.
  if (bytes.size() <= 2 * static_cast<size_t>(limit)) return false;
  google::protobuf::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  const uint32_t alert_tag = WireFormatLite::MakeTag(EventInfoMsg::kEventInfoFieldNumber,
                                                     WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  int alerts = 0;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag == alert_tag && ++alerts > limit) return true;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return false;
}

Status checkIdsDataValid(const wire::Event& event) {
  const char* failed = nullptr;
  if (!event.source_ip_address.has) {
    failed = "source_ip_address field does not exist";
  } else if (!event.destination_ip_address.has) {
    failed = "destination_ip_address field does not exist";
  } else if (!event.event_time.has) {
    failed = "event_time field does not exist";
  }
  if (failed == nullptr) return {};
  Log().Error(metrics::Service().batches.invalid,
              "ids-data protobuf data invalid, skipping message");
  return Error{failed};
}

// The output buffer of this thread, reused from record to record.
std::string& EncodeBuffer() {
  thread_local std::string buffer;
  // What one large record needed is not kept for the rest of the thread's life.
  if (buffer.capacity() > kReusedParseBytes) buffer = std::string();
  buffer.clear();
  return buffer;
}

}  // namespace
}  // namespace ids::server
