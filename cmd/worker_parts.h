#pragma once

// The one place that turns the configuration into what each worker is given: its settings, and
// makers of its host filter, default-site lookup, producer, consumer group (with its rack id) and
// inventory access. Nothing below reads the configuration itself.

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

// Reads them from the process-wide settings store.
StoreSettings ReadStoreSettings();

server::WorkerSettings WorkerSettingsFrom(const config::IdsConfig& config);

// Makers that build real clients; `cache` is the process-wide cache or null, `health` where the
// worker's consumer group shows its signs of life, or null.
server::WorkerParts RealWorkerParts(const config::IdsConfig& config, const StoreSettings& store,
                                    ttlcache::IpComputeTTLCache* cache,
                                    health::WorkerHealth* health = nullptr);

}  // namespace ids::cmd
