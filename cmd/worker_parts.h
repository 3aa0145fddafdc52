#pragma once

// The one place that turns the configuration into what each worker is given: its settings, and
// makers of its host filter, default-site lookup, producer, consumer group (with its rack id) and
// inventory access, over what the process shares. Nothing below reads the configuration itself.

#include <chrono>

#include "common/result/result.h"
#include "internal/app/server/ids_server.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/config/config.h"
#include "internal/health/health.h"
#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/producer.h"

namespace ids::cmd {

// What the workers of the process share, made once by the process entry; each outlives every
// worker.
struct ProcessShared {
  // The address cache, or null when caching is off.
  ttlcache::IpComputeTTLCache* cache = nullptr;
  // The inventory queries in flight, or null when workers do not share them.
  server::QueryFlights* flights = nullptr;
  // The records received by all workers, which the record lines show.
  kafkautil::MessageTotal* messageTotal = nullptr;
  // The live producers, whose records in flight one gauge sums.
  kafkautil::ProducerRoster* producers = nullptr;
};

server::WorkerSettings WorkerSettingsFrom(const config::IdsConfig& config);

// How long the consumer group's close may take at a stop, after the hand-over.
inline constexpr std::chrono::milliseconds kGroupCloseWait{5000};

// The longest a worker's stop takes from the stop signal on, whatever the broker and Druid do:
// the hand-over wait (the records in hand and their output), a Druid exchange under way when it
// ends, the last transaction's commit or abort, the group's close and the producer's purge.
// Workers stop side by side, so this is the process's too.
std::chrono::milliseconds StopBudget(const config::IdsConfig& config);

// Makers that build real clients over what the process shares; `health` is where the worker's
// consumer group shows its signs of life, or null.
// `worker` numbers the worker within the process; it tells its Kafka identities apart.
server::WorkerParts RealWorkerParts(const config::IdsConfig& config, const ProcessShared& shared,
                                    health::WorkerHealth* health = nullptr, uint32_t worker = 0);

// The transactional.id of a worker: "<prefix>-<worker>", the prefix being the setting or else
// "<group id>-<host name>", which stays the same across restarts of a StatefulSet's pod.
std::string TransactionalId(const config::IdsConfig& config, uint32_t worker);

}  // namespace ids::cmd
