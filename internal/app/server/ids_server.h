#pragma once

// One pipeline worker. Run sets it up and drives the consume loop on the worker's own thread; the
// Kafka client calls processMessage on one thread per claimed partition, so record handling runs
// concurrently. Fields read by record threads are set before the first session and only read
// afterwards, except eventCount (atomic) and defaultSiteId (under defaultSiteLock).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result/result.h"
#include "internal/app/filterhost/filter_host.h"
#include "internal/app/models/compute_info.h"
#include "internal/app/server/ids_json_event.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/config/config.h"
#include "internal/datautil/db_access.h"
#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/producer_utils.h"

namespace ids {
class EventInfo;
class EventInfoMsg;
}  // namespace ids

namespace ids::kafkautil {
class ConsumerGroup;
class Producer;
}  // namespace ids::kafkautil

namespace ids::server {

using datautil::TimePoint;
using Seconds = std::chrono::sys_seconds;

// Owners by address text, one entry per distinct address asked for. Lookups carry one or two
// addresses, so a flat list beats a hash map.
class ComputeInfoMap {
 public:
  void Set(const std::string& ip, models::ComputeInfoRef info);
  // The owner of `ip`; null when the address was not asked for.
  const models::ComputeInfoRef& Find(const std::string& ip) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, models::ComputeInfoRef>> entries_;
};

using Pause = std::function<void(std::chrono::seconds)>;

// What the worker takes from its surroundings: the clock, pauses and the sites service. Tests
// replace them; production uses the defaults.
struct WorkerHooks {
  std::function<Seconds()> now;
  // Empty: the worker's own pause, which a stop request cuts short.
  Pause pause;
  // Asks the sites service, pausing between attempts with the pause it is given.
  std::function<std::string(const Pause&)> defaultSiteLookup;
};
WorkerHooks RealWorkerHooks();

class IdsServer {
 public:
  // `cache` is the process-wide cache, or null when caching is off.
  IdsServer(std::shared_ptr<const config::IdsConfig> config, ttlcache::IpComputeTTLCache* cache,
            bool use_cache, WorkerHooks hooks = RealWorkerHooks());
  ~IdsServer();
  IdsServer(const IdsServer&) = delete;
  IdsServer& operator=(const IdsServer&) = delete;

  // Sets the worker up and consumes until the consumer group is closed. Set-up failures end the
  // process (panic level); exhausted retries end it (fatal level).
  void Run();
  // Asks a running worker to stop: the current session ends after the records in hand, queued
  // output is delivered, marked offsets are committed and Run returns. Safe from any thread.
  void Stop();

  // Handles one consumed batch; the error, if any, is the first failed alert's.
  Status processMessage(const kafkautil::ConsumedRecord& record, const std::string& topic);

  // Writes the owners of both addresses and the two private flags into `record`. Never fails:
  // unknown owners get a fallback.
  void enrichIpInfo(const EventInfo& event, const EventInfoMsg& msg, IdsJsonEvent& record,
                    TimePoint start, const std::string& siteId, TimePoint end);

  uint64_t EventCount() const { return eventCount.load(); }

 private:
  friend class IdsServerPeer;  // tests hand in fakes of the collaborators

  Status convertAndSend(const std::string& topic, const EventInfoMsg& msg,
                        kafkautil::TrackedRecord* source);
  Result<IdsJsonEvent> processIdsEvent(const EventInfo& event, const EventInfoMsg& msg);
  std::string computeSiteId(const EventInfoMsg& msg);
  Result<Seconds> translateTimestampUTC(int64_t value) const;
  Status sendIdsDataToTopic(const std::string& topic, const IdsJsonEvent& record,
                            kafkautil::TrackedRecord* source);

  ComputeInfoMap lookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                               const std::string& siteId, TimePoint end);
  ComputeInfoMap doLookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                                 const std::string& siteId, TimePoint end);

  Status setUpKafka();
  void cleanKafka();
  bool stopping();
  // Waits `d`, or less once the worker is stopping.
  void pauseUnlessStopping(std::chrono::seconds d);

  // The seam record handling writes through; points at kafkaProducer once Kafka is set up.
  kafkautil::ProducerUtils* producer = nullptr;
  // Declared before the producer, which releases records of the group's ledgers until it is
  // closed, so that the group goes last.
  std::unique_ptr<kafkautil::ConsumerGroup> consumerGroup;
  std::unique_ptr<kafkautil::Producer> kafkaProducer;
  std::unique_ptr<datautil::DBAccessInterface> druidAccess;
  filterhost::FilterHost filterHost;
  ttlcache::IpComputeTTLCache* ipComputeCache;
  bool useCache;
  std::shared_ptr<const config::IdsConfig> config;
  int64_t kafkaConsumerRetry;
  std::atomic<uint64_t> eventCount{0};
  std::mutex defaultSiteLock;
  std::string defaultSiteId = "UNKNOWN";
  WorkerHooks hooks;

  std::mutex stopLock;  // orders Stop against the consumer group's creation and pauses
  std::condition_variable stopSignal;
  bool stopRequested = false;
};

// Free helpers of field conversion and enrichment, visible for tests.
void convertIdsEventFields(IdsJsonEvent& record, const EventInfo& event, const EventInfoMsg& msg);
bool needBothSrcAndDestInfo(const EventInfoMsg& msg);
void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info);
void setIsPrivateFlag(const EventInfo& event, IdsJsonEvent& record);
models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId);
models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip);
// RFC 3339 in UTC without fraction ("2031-01-01T00:00:00Z"), for any year.
std::string FormatRfc3339(Seconds t);

}  // namespace ids::server
