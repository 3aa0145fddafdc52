#pragma once

// The road of one host record: decode the batch, ask the host filter, then for each alert
// validate it, stamp its site and UTC time, convert its fields, enrich both addresses with their
// owners, encode the output record and hand it to the producer. It knows nothing of threads,
// stopping or Kafka clients; the worker calls it from every partition thread at once, so what it
// changes (the alert count, the default site) is atomic or under a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock/clock.h"
#include "common/result/result.h"
#include "internal/app/constants/constants.h"
#include "internal/app/filterhost/filter_host.h"
#include "internal/app/server/alert_time.h"
#include "internal/app/server/alert_wire.h"
#include "internal/app/server/ids_json_event.h"
#include "internal/app/server/ip_enrichment.h"
#include "internal/app/server/owner_lookup.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/datautil/db_access.h"
#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/producer_utils.h"

namespace ids::server {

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
  // `cache` is the process-wide cache, or null when caching is off; `flights` the process-wide
  // query flights, or null. Every reference must outlive the converter.
  RecordConverter(ConverterSettings settings, filterhost::FilterHost filter, DefaultSite& site,
                  kafkautil::ProducerUtils& producer, datautil::DBAccessInterface& inventory,
                  ttlcache::IpComputeTTLCache* cache, clock::WallNow now,
                  QueryFlights* flights = nullptr);

  // Handles one consumed batch, writing its output to `topic`; the error, if any, is the first
  // failed alert's.
  Status processMessage(const kafkautil::ConsumedRecord& record, const std::string& topic);

  // Alerts of fully handled records.
  uint64_t EventCount() const { return eventCount_.load(); }

 private:
  // The steps of one record, in the order they run.
  Status convertAndSend(const std::string& topic, const wire::Batch& msg,
                        kafkautil::TrackedRecord* source);
  // The owners of every address the batch's alerts will look up, up to its first alert that
  // fails, fetched in one query per alert time.
  BatchAnswers prefetchOwners(const wire::Batch& msg);
  // The texts that every alert of a batch carries, rendered once a batch; the records of its
  // alerts hold views of them.
  struct BatchTexts {
    std::string transportNode;
    // Without a site in the batch, the default site, asked for again by each alert.
    std::string site;
    bool siteNamed = false;
  };
  // Fills `record`, which the caller has cleared.
  Status processIdsEvent(const wire::Event& event, const wire::Batch& msg, BatchTexts& texts,
                         const BatchAnswers* prefetched, IdsJsonEvent& record);
  // The batch's site, written over `out`.
  void computeSiteId(const wire::Batch& msg, std::string& out);
  Result<Seconds> translateTimestampUTC(int64_t value) const;
  Status sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                            kafkautil::TrackedRecord* source);

  const ConverterSettings settings_;
  const filterhost::FilterHost filterHost_;
  DefaultSite& defaultSite_;
  kafkautil::ProducerUtils& producer_;
  IpEnrichment enrichment_;
  const clock::WallNow now_;
  std::atomic<uint64_t> eventCount_{0};
};

}  // namespace ids::server
