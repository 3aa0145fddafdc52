/*
 * Registers the service's metrics under their exported names and binds each fixed label value to a
 * plain reference, so callers increment without a lookup. Families whose label values are known
 * only at run time stay families, and callers ask them for children. The process-wide set is built
 * once, on first use, in a fixed order: registry, service metrics, build information, process
 * metrics. The process metrics are callbacks, most of which read the kernel's figures anew at each
 * rendering.
 */
#include "internal/metrics/service_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace ids::metrics {
namespace {

// Request durations from a cache-cold local Druid (milliseconds) to a retried query (seconds).
const std::vector<double> kDruidSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                        0.5,   1,      2.5,   5,    10,    30,   60};

// Makes both outcome counters and the duration histogram of one query, so they are exported at
// zero before the first request. The label value "error" feeds the field named failed.
ServiceMetrics::DruidQuery druidQuery(Family<Counter>& requests, Family<Histogram>& seconds,
                                      const std::string& query) {
  return {requests.With({query, "ok"}), requests.With({query, "error"}), seconds.With({query})};
}

// The family must have exactly one label, the outcome, because each child is named by a single
// value.
ServiceMetrics::Lookups lookups(Family<Counter>& family) {
  return {family.With({"ok"}), family.With({"error"})};
}

// Fields of /proc/self/stat after the command name, which may hold blanks and parentheses.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The last parenthesis ends the name, as the later fields hold none. For "12 (a) b) S 1" the
  // search from the right leaves "S 1", while one from the left would stop inside the name.
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  // An unreadable file leaves the line empty and ends here too; the caller then reports 0.
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field n of /proc/self/stat as numbered by proc(5); the state field (3) is index 0 here.
double statField(size_t n) {
  // The file is opened again on each call, so a callback gets current figures.
  const auto fields = statFields();
  // Field 14 is at index 11. A field past the end gives 0, and so does n below 3, because the
  // unsigned subtraction wraps to a huge index.
  return n - 3 < fields.size() ? std::stod(fields[n - 3]) : 0;
}

double bootTimeSeconds() {
  // Each line starts with a key, and btime holds the boot time in seconds since the epoch. The
  // result is 0 when the file or the key is absent.
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that the next word read is a key and not one of this line's
    // numbers.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

// Members are initialized in the order the struct declares them, not the order written here.
// druidRequests and druidSeconds must therefore stay declared before the two query members built
// from them. The registry owns everything referred to here and must outlive this object. With({})
// gives the single child of a family without labels.
ServiceMetrics::ServiceMetrics(Registry& r)
    : registry(r),
      recordsConsumed(r.AddCounter("ids_records_consumed_total",
                                   "Records taken from the host topic.", {"topic", "partition"})),
      batches([&r] {
        // The handle lives in the registry, so the children taken from it stay valid after this
        // function returns.
        auto& f =
            r.AddCounter("ids_batches_total", "Host records handled, by outcome.", {"outcome"});
        // The values are matched to the struct's fields by position. All are counter references,
        // so a swapped pair would compile and count under the wrong outcome; the same holds for
        // the other groups below.
        return Batches{f.With({"handled"}),  f.With({"filtered"}),    f.With({"undecodable"}),
                       f.With({"invalid"}),  f.With({"future_time"}), f.With({"unsent"}),
                       f.With({"too_large"})};
      }()),
      alertsProduced(
          r.AddCounter("ids_alerts_produced_total", "Output records acknowledged by the broker.")
              .With({})),
      deliveryFailures([&r] {
        auto& f = r.AddCounter("ids_delivery_failures_total",
                               "Failed deliveries of output records, by kind: transient ones "
                               "are sent again, refused ones are held until the destination "
                               "takes them, permanent ones are reported and passed.",
                               {"kind"});
        return DeliveryFailures{f.With({"transient"}), f.With({"permanent"}), f.With({"refused"})};
      }()),
      deadLetters(r.AddCounter("ids_dead_letter_records_total",
                               "Records acknowledged on the dead-letter topic.")
                      .With({})),
      consumerLag(r.AddGauge("ids_consumer_lag",
                             "Records of an assigned partition after its committed offset, "
                             "from the client's statistics.",
                             {"topic", "partition"})),
      committedOffset(r.AddGauge("ids_consumer_committed_offset",
                                 "Committed offset of an assigned partition, from the client's "
                                 "statistics.",
                                 {"topic", "partition"})),
      commitPending(r.AddGauge("ids_consumer_commit_pending_seconds",
                               "Seconds since the committed offset of an assigned partition last "
                               "moved, while a stored offset waits to be committed; 0 when none "
                               "waits.",
                               {"topic", "partition"})),
      commitFailures(
          r.AddCounter("ids_consumer_commit_failures_total", "Failed commits of consumer offsets.")
              .With({})),
      consumerErrors([&r] {
        auto& f = r.AddCounter("ids_consumer_errors_total",
                               "Consumer errors that do not end a session, by kind.", {"kind"});
        return ConsumerErrors{f.With({"offset_reset"}), f.With({"fetch"}), f.With({"bad_record"})};
      }()),
      transactions([&r] {
        auto& f = r.AddCounter("ids_transactions_total",
                               "Transactions that held records, by how they ended: committed "
                               "ones made their output and input offsets visible together, "
                               "aborted ones are read again.",
                               {"outcome"});
        return Transactions{f.With({"committed"}), f.With({"aborted"})};
      }()),
      sessions([&r] {
        auto& f = r.AddCounter("ids_consumer_sessions_total",
                               "Consumer-group sessions ended, by how they ended.", {"end"});
        // The label value "rebalance" belongs to the field named rebalanced.
        return Sessions{f.With({"rebalance"}), f.With({"stopped"}), f.With({"failed"})};
      }()),
      cacheHits(r.AddCounter("ids_cache_hits_total",
                             "Address lookups answered by the cache for the batch's site.")
                    .With({})),
      cacheMisses(r.AddCounter("ids_cache_misses_total",
                               "Address lookups the cache could not answer for the batch's site.")
                      .With({})),
      cacheEvictions([&r] {
        auto& f = r.AddCounter("ids_cache_evictions_total", "Cache entries evicted, by reason.",
                               {"reason"});
        return Evictions{f.With({"capacity"}), f.With({"expired"})};
      }()),
      druidRequests(r.AddCounter("ids_druid_requests_total",
                                 "Druid queries, by query and outcome (after retries).",
                                 {"query", "outcome"})),
      druidSeconds(r.AddHistogram("ids_druid_request_duration_seconds",
                                  "Time of one Druid query, retries included.", {"query"},
                                  kDruidSeconds)),
      computesByIps(druidQuery(druidRequests, druidSeconds, "computes_by_ips")),
      latestTimestamps(druidQuery(druidRequests, druidSeconds, "latest_timestamps")),
      druidAttempts(r.AddCounter("ids_druid_request_attempts_total",
                                 "HTTP exchanges with Druid, retries included.")
                        .With({})),
      druidCoalesced(r.AddCounter("ids_druid_coalesced_lookups_total",
                                  "Address lookups that waited for the same query of another "
                                  "thread instead of sending their own.")
                         .With({})),
      siteLookups(lookups(r.AddCounter("ids_site_lookups_total",
                                       "Default-site lookups at the sites service, by outcome.",
                                       {"outcome"}))),
      zoneLookups(lookups(r.AddCounter("ids_availability_zone_lookups_total",
                                       "Availability-zone lookups, by outcome.", {"outcome"}))),
      logLines([&r] {
        auto& f = r.AddCounter("ids_log_lines_total", "Log lines written, by level.", {"level"});
        // The order follows the fields of LogLines, from debug up to fatal.
        return LogLines{f.With({"debug"}), f.With({"info"}),  f.With({"warn"}),
                        f.With({"error"}), f.With({"panic"}), f.With({"fatal"})};
      }()),
      configReloads(r.AddCounter("ids_config_reloads_total",
                                 "Changes of the configuration file read and applied.")
                        .With({})),
      configReloadFailures(r.AddCounter("ids_config_reload_failures_total",
                                        "Changes of the configuration file that could not be "
                                        "read; the previous settings stay.")
                               .With({})),
      stopSignals(r.AddCounter("ids_stop_signals_total", "Stop signals received.").With({})) {}

ServiceMetrics& Service() {
  // The language runs this initializer once, even when several threads make the first call.
  // Neither object is deleted, so references stay usable by threads and destructors that run
  // during exit. Nothing inside may call Service(), since the static is still being initialized.
  static auto* const service = [] {
    auto* registry = new Registry();
    auto* s = new ServiceMetrics(*registry);
    // The information is in the labels; the value stays 1, which lets a query multiply by this
    // series to attach the version to another metric.
    registry
        ->AddGauge("ids_build_info", "The running build: version and git revision.",
                   {"version", "revision"})
        .With({IDS_VERSION, IDS_GIT_REVISION})
        .Set(1);
    AddProcessMetrics(*registry);
    return s;
  }();
  return *service;
}

void AddProcessMetrics(Registry& r) {
  // Both units are fixed while the process runs, so they are read once and copied into the
  // callbacks, which outlive this call.
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields 14 and 15 are user and system time in clock ticks: 200 + 50 ticks at 100 per second
  // give 2.5 seconds.
  r.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                Type::kCounter, [ticks] { return (statField(14) + statField(15)) / ticks; });
  // Field 24 counts pages, so 1000 pages of 4096 bytes give 4096000.
  r.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                [page] { return statField(24) * page; });
  // Field 23 is already in bytes and needs no factor.
  r.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                [] { return statField(23); });
  r.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge, [] {
    std::error_code ec;
    double n = 0;
    // The error_code forms keep a failure from throwing out of the rendering: if the directory
    // cannot be opened the result is 0, and an error midway ends the count. The descriptor opened
    // for this listing is counted as well, so a process with only 0, 1 and 2 open reports 4.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  });
  r.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, [] {
    // Zeroed first, so a failed call reports 0. The figure is the soft limit, the one the kernel
    // enforces, read each time because it can be changed while running.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<double>(limit.rlim_cur);
  });
  // Field 22 is the start in ticks after boot: with boot at 1700000000 and 12345 ticks at 100 per
  // second, the start is 1700000123.45. It is computed once and then returned unchanged, because a
  // value that moved between renderings would look like a restart.
  const double start = bootTimeSeconds() + statField(22) / ticks;
  r.AddCallback("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", Type::kGauge,
                [start] { return start; });
}

}  // namespace ids::metrics
