/*
 * Turns one consumed protobuf record into JSON events on an output topic. processMessage parses
 * the record and applies the host filter, then convertAndSend builds, encodes and writes the
 * events one by one, so an error at one event ends the message with the earlier ones already
 * written. processIdsEvent rejects an event with missing fields or a time too far ahead before it
 * calls enrichIpInfo. Threads share the default site, guarded by a lock, and the event counter.
 */
#include <charconv>
#include <string_view>

#include "ids_event.pb.h"
#include "internal/app/server/ids_server.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using utils::Log;

constexpr std::string_view kUnknown = "UNKNOWN";
const TimePoint kIntervalStart{};  // 1970-01-01T00:00:00Z

// Days since 1970-01-01 to a civil date, for any 64-bit day count (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The shift puts day 0 on 0000-03-01, so that a leap day ends its year. For 1970-01-01, z
  // becomes 719468: era 4, day 135080 in it, year 369, day 306 of that year, month index 10. That
  // is 1 January 1969 until the last step makes it 1970.
  z += 719468;
  // Division truncates towards zero, so negative values are moved down first: a shifted z of -1
  // gives era -1 and doe 146096, not a negative day.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  const bool negative = v < 0;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart. The width counts
  // digits without the sign: -5 at width 4 gives "-0005".
  const auto mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  if (negative) out += '-';
  for (auto n = static_cast<int>(res.ptr - buf); n < width; ++n) out += '0';
  out.append(buf, res.ptr);
}

// "2006-01-02T15:04:05" of a UTC instant.
std::string DateTime(Seconds t, char separator) {
  const int64_t secs = t.time_since_epoch().count();
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Times before 1970 leave a negative remainder: -1 gives 0 days and -1, which becomes day -1 and
  // 86399 seconds, or 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  std::string out;
  AppendPadded(out, y, 4);
  out += '-';
  AppendPadded(out, m, 2);
  out += '-';
  AppendPadded(out, d, 2);
  out += separator;
  AppendPadded(out, rem / 3600, 2);
  out += ':';
  AppendPadded(out, rem % 3600 / 60, 2);
  out += ':';
  AppendPadded(out, rem % 60, 2);
  return out;
}

// Go's default form of a UTC time, as the interval debug line prints it.
std::string GoTimeText(Seconds t) { return DateTime(t, ' ') + " +0000 UTC"; }

// Checks presence, not content: an event_time set to 0 passes. When several fields are missing,
// the first one tested is reported.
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
  return Error{failed};
}

size_t DecimalLength(int64_t v) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The output buffer of this thread, reused from record to record.
std::string& EncodeBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

std::string FormatRfc3339(Seconds t) { return DateTime(t, 'T') + "Z"; }

// Example: 1700000000999 has 13 digits and becomes 1700000000, the fraction dropped; 1700000000
// has 10 and is taken as seconds. A time exactly at the limit passes.
Result<Seconds> IdsServer::translateTimestampUTC(int64_t value) const {
  // 13 or more characters (a minus sign counts) means milliseconds.
  if (DecimalLength(value) >= 13) {
    Log().Info("Received millisecond timestamp: %v", value);
    value /= 1000;
  }
  const Seconds t{std::chrono::seconds(value)};
  const Seconds limit = hooks.now() + std::chrono::seconds(config->EventTimeToleranceInSec);
  if (t > limit) return Error{"event timestamp later than current time: " + FormatRfc3339(t)};
  return t;
}

std::string IdsServer::computeSiteId(const EventInfoMsg& msg) {
  if (msg.has_site_uuid()) {
    auto site = utils::UuidToStr(&msg.site_uuid());
    if (site.ok()) return std::move(site).value();
    Log().Error("Site id error: %v", site.error());
    return std::string(kUnknown);
  }
  // Held across the lookup so that concurrent records of this worker make one lookup, not many.
  std::lock_guard<std::mutex> lock(defaultSiteLock);
  // "UNKNOWN" stands for not found yet: while the lookup returns it, the next record without a
  // site asks again. Another answer is kept. Threads that need the default wait on the lock for
  // the whole lookup.
  if (defaultSiteId == kUnknown) {
    defaultSiteId =
        hooks.defaultSiteLookup([this](std::chrono::seconds d) { pauseUnlessStopping(d); });
  }
  return defaultSiteId;
}

Result<IdsJsonEvent> IdsServer::processIdsEvent(const EventInfo& event, const EventInfoMsg& msg) {
  if (Status valid = checkIdsDataValid(event); !valid.ok()) return valid.error();

  IdsJsonEvent record;
  record.eventOriginSite = computeSiteId(msg);
  convertIdsEventFields(record, event, msg);

  auto time = translateTimestampUTC(static_cast<int64_t>(event.event_time()));
  if (!time.ok()) {
    Log().Error("Timestamp parsing error. Skipping message.");
    return time.error();
  }
  record.eventTime = time->time_since_epoch().count();
  const TimePoint end{*time};
  if (Log().Enabled(utils::Level::Debug)) {
    Log().Debug("Time interval from %v to %v", GoTimeText(Seconds{}), GoTimeText(*time));
  }
  enrichIpInfo(event, msg, record, kIntervalStart, record.eventOriginSite, end);
  return record;
}

Status IdsServer::sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                                     kafkautil::TrackedRecord* source) {
  // json is this thread's reused buffer, emptied when the next record is encoded here, so text
  // needed after the write call has to be copied.
  std::string& json = EncodeBuffer();
  EncodeIdsJsonEvent(record, json);
  Log().Debug("Sending event json: %v", json);
  return producer->WriteIdsEventMessage(topic, json, source);
}

Status IdsServer::convertAndSend(const std::string& topic, const EventInfoMsg& msg,
                                 kafkautil::TrackedRecord* source) {
  const auto& events = msg.event_info();
  for (int i = 0; i < events.size(); ++i) {
    auto record = processIdsEvent(events[i], msg);
    // With three events and a bad second one, the first is already written, the third is not tried
    // and eventCount stays as it was.
    if (!record.ok()) return record.error();
    Log().Debug("Sending event %d to topic %v", i, topic);
    if (Status sent = sendIdsDataToTopic(topic, *record, source); !sent.ok()) return sent;
  }
  const auto n = static_cast<uint64_t>(events.size());
  // fetch_add returns the count before this message, so adding n gives the right total even when
  // other threads add at once.
  const uint64_t total = eventCount.fetch_add(n) + n;
  Log().Info("Processed %v events in current msg. Total %v", n, total);
  return {};
}

Status IdsServer::processMessage(const kafkautil::ConsumedRecord& record,
                                 const std::string& topic) {
  // One message per thread, cleared and refilled: parsing reuses its allocations.
  thread_local EventInfoMsg msg;
  if (!msg.ParseFromArray(record.value.data(), static_cast<int>(record.value.size()))) {
    Log().Error("Proto parsing ids-data message error");
    return Error{"proto: cannot parse invalid wire-format data"};
  }
  if (Log().Enabled(utils::Level::Debug)) {
    Log().Debug("proto message at topic:%v, \n%s", record.topic, utils::GetPrettyJsonStr(msg));
  }
  std::string tn_uuid;
  auto rendered = utils::UuidToStr(msg.has_tn_uuid() ? &msg.tn_uuid() : nullptr);
  // An id that cannot be rendered leaves tn_uuid empty, and the filter decides on that empty text.
  if (rendered.ok()) {
    tn_uuid = std::move(rendered).value();
  } else {
    Log().Warn("TnUuid not valid: %v. Continue processing..", rendered.error());
  }
  if (!filterHost.Filter(tn_uuid)) {
    Log().Info("Skipping message due to host filter");
    // A filtered message counts as success for the caller, though nothing is sent and eventCount
    // does not move.
    return {};
  }
  return convertAndSend(topic, msg, record.source);
}

}  // namespace ids::server
