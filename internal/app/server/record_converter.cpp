#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/time/utc_text.h"
#include "ids_event.pb.h"
#include "internal/app/constants/constants.h"
#include "internal/app/server/record_converter.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using utils::Log;

using constants::kUnknown;
constexpr std::string_view kVm = "VM";
constexpr std::string_view kIpPrefix = "IP-";
const TimePoint kIntervalStart{};  // 1970-01-01T00:00:00Z
const Seconds kEarliestAlertTime = std::chrono::ceil<std::chrono::seconds>(TimePoint::min());
const Seconds kLatestAlertTime = std::chrono::floor<std::chrono::seconds>(TimePoint::max());

Status checkIdsDataValid(const EventInfo& event) {
  const char* failed = nullptr;
  if (!event.has_source_ip_address()) {
    failed = "source_ip_address field does not exist";
  } else if (!event.has_destination_ip_address()) {
    failed = "destination_ip_address field does not exist";
  } else if (!event.has_event_time()) {
    failed = "event_time field does not exist";
  }
  if (failed == nullptr) return {};
  Log().Error("ids-data protobuf data invalid, skipping message");
  metrics::Service().batches.invalid.Inc();
  return Error{failed};
}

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

// Records at least this large are parsed into a message of their own, not the thread's reused
// one, so that what one large record needed is given back once it is handled.
constexpr size_t kReusedParseBytes = 64 << 10;

size_t DecimalLength(int64_t v) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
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

std::string FormatRfc3339(Seconds t) { return UtcText(t, UtcLayout::kRfc3339); }

void DefaultSite::Set(std::string site) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultSiteId = std::move(site);
}

void DefaultSite::Get(std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (defaultSiteId == kUnknown) defaultSiteId = lookup_();
  out = defaultSiteId;
}

RecordConverter::RecordConverter(ConverterSettings settings, filterhost::FilterHost filter,
                                 DefaultSite& site, kafkautil::ProducerUtils& output,
                                 datautil::DBAccessInterface& inventory,
                                 ttlcache::IpComputeTTLCache* cache, clock::WallNow now)
    : settings_(settings),
      filterHost(std::move(filter)),
      defaultSite(site),
      producer(output),
      owners_(inventory, cache),
      now_(std::move(now)) {}

Result<Seconds> RecordConverter::translateTimestampUTC(int64_t value) const {
  if (DecimalLength(value) >= 13) Log().Info("Received millisecond timestamp: %v", value);
  return alertTime(value);
}

Result<Seconds> RecordConverter::alertTime(int64_t value) const {
  // 13 or more characters (a minus sign counts) means milliseconds.
  if (DecimalLength(value) >= 13) value /= 1000;
  const Seconds t{std::chrono::seconds(value)};
  // Compared as a difference: now plus a huge tolerance would overflow.
  if ((t - now_()).count() > settings_.eventTimeToleranceSec) {
    return Error{"event timestamp later than current time: " + FormatRfc3339(t)};
  }
  // Enrichment asks for the interval up to the alert time in nanoseconds, which reach only from
  // 1677 to 2262.
  if (t < kEarliestAlertTime || t > kLatestAlertTime) {
    return Error{"event timestamp out of range: " + FormatRfc3339(t)};
  }
  return t;
}

void RecordConverter::computeSiteId(const EventInfoMsg& msg, std::string& out) {
  // A present site always renders.
  if (msg.has_site_uuid()) {
    utils::WriteUuid(msg.site_uuid(), out);
  } else {
    defaultSite.Get(out);
  }
}

Status RecordConverter::processIdsEvent(const EventInfo& event, const EventInfoMsg& msg,
                                        const BatchAnswers* prefetched, IdsJsonEvent& record) {
  if (Status valid = checkIdsDataValid(event); !valid.ok()) return valid;

  computeSiteId(msg, record.eventOriginSite);
  convertIdsEventFields(record, event, msg);

  auto time = translateTimestampUTC(static_cast<int64_t>(event.event_time()));
  if (!time.ok()) {
    Log().Error("Timestamp parsing error. Skipping message.");
    metrics::Service().batches.futureTime.Inc();
    return time.error();
  }
  record.eventTime = time->time_since_epoch().count();
  const TimePoint end{*time};
  if (Log().Enabled(utils::Level::Debug)) {
    Log().Debug("Time interval from %v to %v", UtcText(Seconds{}, UtcLayout::kGoDefault),
                UtcText(*time, UtcLayout::kGoDefault));
  }
  enrichIpInfo(event, msg, record, kIntervalStart, record.eventOriginSite, end, prefetched);
  return {};
}

Status RecordConverter::sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                                           kafkautil::TrackedRecord* source) {
  std::string& json = EncodeBuffer();
  EncodeIdsJsonEvent(record, json);
  Log().Debug("Sending event json: %v", json);
  return producer.WriteIdsEventMessage(topic, json, source);
}

Status RecordConverter::convertAndSend(const std::string& topic, const EventInfoMsg& msg,
                                       kafkautil::TrackedRecord* source) {
  const auto& events = msg.event_info();
  std::optional<BatchAnswers> prefetched;
  if (settings_.batchLookups) prefetched = prefetchOwners(msg);
  // One record per thread, cleared for each alert: its texts keep their storage.
  thread_local IdsJsonEvent record;
  for (int i = 0; i < events.size(); ++i) {
    record.Clear();
    Status converted = processIdsEvent(events[i], msg, prefetched ? &*prefetched : nullptr, record);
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
  const auto n = static_cast<uint64_t>(events.size());
  const uint64_t total = eventCount.fetch_add(n) + n;
  Log().Info("Processed %v events in current msg. Total %v", n, total);
  metrics::Service().batches.handled.Inc();
  return {};
}

Status RecordConverter::processMessage(const kafkautil::ConsumedRecord& record,
                                       const std::string& topic) {
  if (record.value.size() > kMaxHostRecordBytes) {
    Log().Error("Host record of %v bytes is over the limit of %v bytes. Skipping message.",
                record.value.size(), kMaxHostRecordBytes);
    metrics::Service().batches.tooLarge.Inc();
    return Error{"host record over the size limit"};
  }
  if (AlertsOverLimit(record.value, kMaxAlertsPerBatch)) {
    Log().Error("Host record of more than %v alerts. Skipping message.", kMaxAlertsPerBatch);
    metrics::Service().batches.tooLarge.Inc();
    return Error{"host record over the alert limit"};
  }
  if (record.value.size() >= kReusedParseBytes) {
    EventInfoMsg own;
    return handleBatch(record, topic, own);
  }
  // One message per thread, cleared and refilled: parsing reuses its allocations.
  thread_local EventInfoMsg reused;
  return handleBatch(record, topic, reused);
}

Status RecordConverter::handleBatch(const kafkautil::ConsumedRecord& record,
                                    const std::string& topic, EventInfoMsg& msg) {
  if (!msg.ParseFromArray(record.value.data(), static_cast<int>(record.value.size()))) {
    Log().Error("Proto parsing ids-data message error");
    metrics::Service().batches.undecodable.Inc();
    return Error{"proto: cannot parse invalid wire-format data"};
  }
  if (Log().Enabled(utils::Level::Debug)) {
    Log().Debug("proto message at topic:%v, \n%s", record.topic,
                utils::Verbatim{utils::GetPrettyJsonStr(msg)});
  }
  std::string tn_uuid;
  auto rendered = utils::UuidToStr(msg.has_tn_uuid() ? &msg.tn_uuid() : nullptr);
  if (rendered.ok()) {
    tn_uuid = std::move(rendered).value();
  } else {
    Log().Warn("TnUuid not valid: %v. Continue processing..", rendered.error());
  }
  if (!filterHost.Filter(tn_uuid)) {
    Log().Info("Skipping message due to host filter");
    metrics::Service().batches.filtered.Inc();
    return {};
  }
  return convertAndSend(topic, msg, record.source);
}

BatchAnswers RecordConverter::prefetchOwners(const EventInfoMsg& msg) {
  // The batch's site as the alerts will see it, without the log lines they write.
  std::string site;
  computeSiteId(msg, site);
  std::vector<std::pair<std::string, TimePoint>> wanted;
  for (const EventInfo& event : msg.event_info()) {
    // The alerts from the first that fails on are not converted.
    if (!event.has_source_ip_address() || !event.has_destination_ip_address() ||
        !event.has_event_time()) {
      break;
    }
    auto time = alertTime(static_cast<int64_t>(event.event_time()));
    if (!time.ok()) break;
    for (std::string& ip : lookedUpAddresses(event, msg)) {
      wanted.emplace_back(std::move(ip), TimePoint{*time});
    }
  }
  return owners_.Prefetch(wanted, kIntervalStart, site);
}

void RecordConverter::enrichIpInfo(const EventInfo& event, const EventInfoMsg& msg,
                                   IdsJsonEvent& record, TimePoint start, const std::string& siteId,
                                   TimePoint end, const BatchAnswers* prefetched) {
  const std::array<std::string, 2> ends{utils::IpToStr(&event.source_ip_address()),
                                        utils::IpToStr(&event.destination_ip_address())};
  const std::string& source = ends[0];
  const std::string& destination = ends[1];

  if (needBothSrcAndDestInfo(msg)) {
    const ComputeInfoMap owners = owners_.Lookup(ends, start, siteId, end, prefetched);
    setComputeInfo(record, Side::Source, owners.Find(source));
    setComputeInfo(record, Side::Destination, owners.Find(destination));
  } else {
    // The alert's own VM is one end of the flow; only the other end is looked up.
    const bool destination_is_local = destinationIsLocal(event);
    const Side local_side = destination_is_local ? Side::Destination : Side::Source;
    const Side remote_side = destination_is_local ? Side::Source : Side::Destination;
    const std::string& local_ip = destination_is_local ? destination : source;
    const std::string& remote_ip = destination_is_local ? source : destination;

    std::string local_id =
        !event.vm_uuid().empty() ? event.vm_uuid() : std::string(kIpPrefix) + local_ip;
    setComputeInfo(record, local_side,
                   models::MakeComputeInfo(std::move(local_id), siteId, std::string(kVm)));
    const ComputeInfoMap owners =
        owners_.Lookup(std::span(&remote_ip, 1), start, siteId, end, prefetched);
    setComputeInfo(record, remote_side, owners.Find(remote_ip));
  }
  setIsPrivateFlag(event, record);
}

}  // namespace ids::server
