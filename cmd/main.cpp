// Process entry: logger, settings, log level, the admin endpoint, the shared cache, then NumThread
// identical workers. SIGTERM and SIGINT stop the workers in order (records in hand finished,
// output delivered, offsets committed); the process then logs "Done server!" and exits 0, or 1
// when a worker could not close its Kafka clients cleanly. Each worker finishes its own stop
// first: one worker's failure never cuts a sibling's commit short.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/worker_parts.h"
#include "internal/admin/admin_server.h"
#include "internal/app/server/ids_server.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/config/config.h"
#include "internal/health/health.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace {

using ids::utils::Log;

constexpr char kDefaultConfigDir[] = "/opt/tarvik/config";
constexpr char kDefaultConfigName[] = "ids_config";
// A worker's loop that stands still this long, outside a wait bounded by its own limits, is
// wedged: liveness fails and the orchestrator restarts the process.
constexpr std::chrono::seconds kWedgeBound{60};

// Workers of this process, so that a stop signal reaches every one of them, also those that
// register after the signal came.
class WorkerRegistry {
 public:
  void Add(ids::server::IdsServer* worker) {
    std::lock_guard<std::mutex> lock(mu_);
    workers_.push_back(worker);
    if (stopping_) worker->Stop();
  }
  void Remove(ids::server::IdsServer* worker) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(workers_, worker);
  }
  void StopAll() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto* worker : workers_) worker->Stop();
  }

 private:
  std::mutex mu_;
  std::vector<ids::server::IdsServer*> workers_;
  bool stopping_ = false;
};

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;  // set but empty is used as it is
}

std::shared_ptr<const ids::config::IdsConfig> getIdsServerConfig() {
  const std::string dir = EnvOr("IDS_SERVER_CONFIG_DIR", kDefaultConfigDir);
  const std::string name = EnvOr("IDS_SERVER_CONFIG_NAME", kDefaultConfigName);
  ids::config::Load(dir, name);
  if (auto loaded = ids::config::LoadConfig(); !loaded.ok()) {
    Log().Fatal("Invalid configuration: %v", loaded.error());
  }
  auto config = ids::config::CurrentConfig();
  ids::utils::SetLogLevel(config->LogLevel);
  return config;
}

// The process-wide cache, or null when caching is off.
ids::ttlcache::IpComputeTTLCache* setupIpComputeCache(const ids::config::IdsConfig& config) {
  ids::ttlcache::IpComputeTTLCache* cache = nullptr;
  if (config.CacheEnabled) {
    cache = &ids::ttlcache::GetIpComputeTTLCache(config.CacheSize, config.CacheTTL,
                                                 config.CacheUnknownTTL, config.CacheMaxBytes);
  }
  Log().Info("Cache enabled: %v", config.CacheEnabled);
  return cache;
}

// The admin endpoint when a port is set; an endpoint asked for and not available ends the process.
std::unique_ptr<ids::admin::AdminServer> startAdminServer(const ids::config::IdsConfig& config,
                                                          ids::health::Board& board) {
  if (config.AdminPort == 0) return nullptr;
  if (config.AdminPort < 0 || config.AdminPort > 65535) {
    Log().Fatal("Invalid admin port: %v", config.AdminPort);
  }
  auto admin = ids::admin::StartAdminServer(
      {.port = static_cast<uint16_t>(config.AdminPort), .host = config.AdminAddress},
      {
          .metrics = [] { return ids::metrics::Service().registry.Render(); },
          .live = [&board](std::string& why) { return board.Live(why); },
          .ready = [&board](std::string& why) { return board.Ready(why); },
      });
  if (!admin.ok()) Log().Fatal("Failed to start admin endpoint: %v", admin.error());
  Log().Info("Admin endpoint listening on %v port %v", config.AdminAddress, (*admin)->Port());
  return std::move(admin).value();
}

void startIdsServer(std::latch& done, std::atomic<bool>& failed, WorkerRegistry& registry,
                    ids::health::Board& board, const ids::config::IdsConfig& config,
                    const ids::cmd::ProcessShared& shared, uint32_t index) {
  struct CountDown {
    std::latch& latch;
    ~CountDown() { latch.count_down(); }
  } count_down{done};
  struct Leave {
    ids::health::Board& board;
    std::shared_ptr<ids::health::WorkerHealth> health;
    ~Leave() { board.Leave(health); }
  } leave{board, board.Join()};
  // Each worker gets its own clients, made by these makers in its own set-up.
  ids::server::IdsServer worker(
      ids::cmd::WorkerSettingsFrom(config),
      ids::cmd::RealWorkerParts(config, shared, leave.health.get(), index));
  registry.Add(&worker);
  struct Unregister {
    WorkerRegistry& registry;
    ids::server::IdsServer* worker;
    ~Unregister() { registry.Remove(worker); }
  } unregister{registry, &worker};
  if (!worker.Run().ok()) failed.store(true);
}

// True when every worker closed its Kafka clients cleanly.
bool startIdsServerGroup(WorkerRegistry& registry, ids::health::Board& board,
                         const ids::config::IdsConfig& config,
                         const ids::cmd::ProcessShared& shared) {
  std::latch done(config.NumThread);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.reserve(config.NumThread);
  for (uint32_t i = 0; i < config.NumThread; ++i) {
    Log().Info("Starting IDS server %v ...", i);
    threads.emplace_back([&done, &failed, &registry, &board, &config, &shared, i] {
      // A panic unwinds this worker (closing its Kafka clients) and then ends the process.
      ids::utils::RunUntilPanic(
          [&] { startIdsServer(done, failed, registry, board, config, shared, i); });
    });
    Log().Info("Waiting for IDS server %v ...", i);
  }
  done.wait();
  for (auto& t : threads) t.join();
  return !failed.load();
}

// Receives the stop signals, which every other thread keeps blocked.
void watchSignals(sigset_t signals, WorkerRegistry& registry, ids::health::Board& board) {
  int sig = 0;
  if (sigwait(&signals, &sig) != 0) return;
  board.SetStopping();
  Log().Info(ids::metrics::Service().stopSignals, "Received signal %v, stopping the IDS servers",
             sig);
  registry.StopAll();
  // Shells and supervisors often deliver one stop twice (to the process and to its group); the
  // stop under way is bounded, so later signals change nothing.
  while (sigwait(&signals, &sig) == 0) {
    Log().Info(ids::metrics::Service().stopSignals, "Received signal %v, already stopping", sig);
  }
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below

  ids::utils::InitLogger("INFO");
  struct FlushLogger {
    ~FlushLogger() { ids::utils::CleanLogger(); }
  } flush_logger;

  const auto config = getIdsServerConfig();
  // Every Druid answer would fail: enrichment would be UNKNOWN for ever, without a word.
  if (config->DruidMaxAnswerBytes <= 0) {
    Log().Fatal("Invalid configuration: druid.maxAnswerBytes is %v, not above 0",
                config->DruidMaxAnswerBytes);
  }
  // Never destroyed: the detached signal thread may still use it while the process ends.
  auto* const board = new ids::health::Board(config->NumThread, kWedgeBound);
  const auto admin = startAdminServer(*config, *board);
  // Never destroyed: the in-flight gauge reads it for as long as metrics may be served.
  auto* const producers = new ids::kafkautil::ProducerRoster();
  ids::metrics::Service().registry.AddCallback(
      "ids_records_in_flight", "Output records written and not yet acknowledged or handled.",
      ids::metrics::Type::kGauge,
      [producers] { return static_cast<double>(producers->InFlight()); });
  ids::metrics::Service().registry.AddCallback(
      "ids_transaction_open_seconds",
      "Age of the oldest open transaction that holds records; 0 when none does.",
      ids::metrics::Type::kGauge, [producers] { return producers->OldestTransactionSeconds(); });
  // Every worker has returned before these go.
  ids::kafkautil::MessageTotal message_total;
  std::optional<ids::server::QueryFlights> flights;
  if (config->DruidCoalesceLookups) flights.emplace();
  const ids::cmd::ProcessShared shared{
      .cache = setupIpComputeCache(*config),
      .flights = flights ? &*flights : nullptr,
      .messageTotal = &message_total,
      .producers = producers,
  };

  WorkerRegistry registry;
  std::thread(watchSignals, signals, std::ref(registry), std::ref(*board)).detach();
  const bool clean = startIdsServerGroup(registry, *board, *config, shared);
  Log().Info("Done server!");
  if (admin != nullptr) admin->Stop();
  return clean ? 0 : 1;
}
