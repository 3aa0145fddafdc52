#pragma once

// The one place that turns the configuration into what each worker is given: its settings, and
// makers of its host filter, default-site lookup, producer, consumer group (with its rack id) and
// inventory access. Nothing below reads the configuration itself.

#include <chrono>

#include "common/result/result.h"
#include "internal/app/server/ids_server.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/config/config.h"
#include "internal/health/health.h"

namespace ids::cmd {

// Settings of the store that the configuration record does not hold.
struct StoreSettings {
  bool kafkaSslEnabled = false;
  std::string filterHostsFile;
  std::string availabilityZoneUrl;
  std::string restClientRoleName;
};

// Reads them from the process-wide settings store; fails on a security setting that does not
// read as what it must be.
Result<StoreSettings> ReadStoreSettings();

server::WorkerSettings WorkerSettingsFrom(const config::IdsConfig& config);

// How long the consumer group's close may take at a stop, after the hand-over.
inline constexpr std::chrono::milliseconds kGroupCloseWait{5000};

// The longest a worker's stop takes from the stop signal on, whatever the broker and Druid do:
// the hand-over wait (the records in hand and their output), a Druid exchange under way when it
// ends, the group's close and the producer's purge. Workers stop side by side, so this is the
// process's too.
std::chrono::milliseconds StopBudget(const config::IdsConfig& config);

// Makers that build real clients; `cache` is the process-wide cache or null, `health` where the
// worker's consumer group shows its signs of life, or null.
server::WorkerParts RealWorkerParts(const config::IdsConfig& config, const StoreSettings& store,
                                    ttlcache::IpComputeTTLCache* cache,
                                    health::WorkerHealth* health = nullptr);

}  // namespace ids::cmd
