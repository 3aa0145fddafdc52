#pragma once

// The road of one host record: decode the batch, ask the host filter, then for each alert
// validate it, stamp its site and UTC time, convert its fields, enrich both addresses with their
// owners, encode the output record and hand it to the producer. It knows nothing of threads,
// stopping or Kafka clients; the worker calls it from every partition thread at once, so what it
// changes (the alert count, the default site) is atomic or under a lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/result/result.h"
#include "internal/app/constants/constants.h"
#include "internal/app/filterhost/filter_host.h"
#include "internal/app/models/compute_info.h"
#include "internal/app/server/ids_json_event.h"
#include "internal/app/server/owner_lookup.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/datautil/db_access.h"
#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/producer_utils.h"

namespace ids {
class EventInfo;
class EventInfoMsg;
}  // namespace ids

namespace ids::server {

using datautil::TimePoint;
using Seconds = std::chrono::sys_seconds;

// The site of batches that carry none: "UNKNOWN" until the sites service names one, asked again
// while it is unknown. Shared by the record threads of one worker.
class DefaultSite {
 public:
  explicit DefaultSite(std::function<std::string()> lookup) : lookup_(std::move(lookup)) {}

  void Set(std::string site);
  // The known site, or a fresh lookup while there is none, written over `out`.
  void Get(std::string& out);

 private:
  std::function<std::string()> lookup_;
  // Held across the lookup so that concurrent records of the worker make one lookup, not many.
  std::mutex mu_;
  std::string defaultSiteId{constants::kUnknown};
};

// What one host record may hold. Beyond either limit the record is logged and skipped, or copied
// to the dead-letter topic when there is one, before anything of it is converted: a record that
// large is no producer's batch, and handling it would hold its partition for minutes.
inline constexpr size_t kMaxHostRecordBytes = size_t{1} << 20;
inline constexpr int kMaxAlertsPerBatch = 10000;

struct ConverterSettings {
  // How far in the future an alert time may lie.
  int64_t eventTimeToleranceSec = 0;
  // Ask for the addresses of a whole batch up front, one query per alert time.
  bool batchLookups = false;
};

class RecordConverter {
 public:
  // `cache` is the process-wide cache, or null when caching is off. Every reference must outlive
  // the converter.
  RecordConverter(ConverterSettings settings, filterhost::FilterHost filter, DefaultSite& site,
                  kafkautil::ProducerUtils& producer, datautil::DBAccessInterface& inventory,
                  ttlcache::IpComputeTTLCache* cache, clock::WallNow now);

  // Handles one consumed batch, writing its output to `topic`; the error, if any, is the first
  // failed alert's.
  Status processMessage(const kafkautil::ConsumedRecord& record, const std::string& topic);

  // Writes the owners of both addresses and the two private flags into `record`. Never fails:
  // unknown owners get a fallback. `prefetched` holds the batch's answers fetched up front.
  void enrichIpInfo(const EventInfo& event, const EventInfoMsg& msg, IdsJsonEvent& record,
                    TimePoint start, const std::string& siteId, TimePoint end,
                    const BatchAnswers* prefetched = nullptr);

  // Alerts of fully handled records.
  uint64_t EventCount() const { return eventCount.load(); }

 private:
  // Decodes `record` into `msg` and converts it.
  Status handleBatch(const kafkautil::ConsumedRecord& record, const std::string& topic,
                     EventInfoMsg& msg);
  Status convertAndSend(const std::string& topic, const EventInfoMsg& msg,
                        kafkautil::TrackedRecord* source);
  // Fills `record`, which the caller has cleared.
  Status processIdsEvent(const EventInfo& event, const EventInfoMsg& msg,
                         const BatchAnswers* prefetched, IdsJsonEvent& record);
  // The batch's site, written over `out`.
  void computeSiteId(const EventInfoMsg& msg, std::string& out);
  Result<Seconds> translateTimestampUTC(int64_t value) const;
  // The alert time of `value` (seconds, or milliseconds from 13 digits on), or the error of a
  // time too far in the future. Logs nothing.
  Result<Seconds> alertTime(int64_t value) const;
  // The owners of every address the batch's alerts will look up, up to its first alert that
  // fails, fetched in one query per alert time.
  BatchAnswers prefetchOwners(const EventInfoMsg& msg);
  Status sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                            kafkautil::TrackedRecord* source);

  const ConverterSettings settings_;
  const filterhost::FilterHost filterHost;
  DefaultSite& defaultSite;
  kafkautil::ProducerUtils& producer;
  OwnerLookup owners_;
  const clock::WallNow now_;
  std::atomic<uint64_t> eventCount{0};
};

// Free helpers of field conversion and enrichment, visible for tests.
void convertIdsEventFields(IdsJsonEvent& record, const EventInfo& event, const EventInfoMsg& msg);
bool needBothSrcAndDestInfo(const EventInfoMsg& msg);
void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info);
void setIsPrivateFlag(const EventInfo& event, IdsJsonEvent& record);
models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId);
models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip);
// Whether the alert's own VM is the destination (when only one end is looked up).
bool destinationIsLocal(const EventInfo& event);
// The addresses of `event` that enrichment looks up: both ends, or only the remote one when the
// alert's own VM is the other.
std::vector<std::string> lookedUpAddresses(const EventInfo& event, const EventInfoMsg& msg);
// RFC 3339 in UTC without fraction ("2031-01-01T00:00:00Z"), for any year.
std::string FormatRfc3339(Seconds t);

}  // namespace ids::server
