#pragma once

// Made-up IDS alert batches as transport nodes publish them, for the alert generator, tests and
// benchmarks. What a builder produces depends only on its options, its seed and the times handed
// to it, so two builders made alike give byte-identical batches. A builder is used by one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "ids_event.pb.h"

namespace ids::alertgen {

// One address as IpAddressMsg carries it: `ipv4` when set, else the 16 bytes of `ipv6`.
struct PoolAddress {
  std::optional<uint32_t> ipv4;
  std::string ipv6;

  bool operator==(const PoolAddress&) const = default;
};

// A comma list of IPv4 or IPv6 addresses and IPv4 blocks "a.b.c.d/len" (len 16 to 32). A block
// adds its host addresses, without the network and broadcast addresses when it has more than two.
Result<std::vector<PoolAddress>> ParseIpPool(std::string_view spec);

// A 128-bit identifier as UuidMsg carries it: the first 8 bytes big-endian in `left`.
struct Uuid {
  uint64_t left = 0;
  uint64_t right = 0;

  bool operator==(const Uuid&) const = default;
};

// The 8-4-4-4-12 hexadecimal form, either case.
Result<Uuid> ParseUuid(std::string_view text);
// The 36-character lower-case form.
std::string FormatUuid(const Uuid& uuid);

enum class DataSource { kNone, kDistributed, kEdge, kSensor };

// "distributed", "edge", "sensor" or "none" (batches without ids_data_source).
Result<DataSource> ParseDataSource(std::string_view name);

struct BatchOptions {
  std::vector<PoolAddress> ips;  // both addresses of every alert are drawn from here
  std::vector<Uuid> sites;       // each batch takes one of them; empty: no site_uuid
  std::optional<Uuid> tn;        // unset: one random transport node for all batches
  DataSource source = DataSource::kDistributed;
  uint32_t alerts_per_batch = 1;
  bool millis = false;              // event_time in milliseconds instead of seconds
  int64_t time_offset_seconds = 0;  // added to the time handed to Next
};

class BatchBuilder {
 public:
  // Fails when the address pool is empty.
  static Result<BatchBuilder> Create(BatchOptions options, uint64_t seed);

  // The next batch; its alerts happened at `now` plus the time offset.
  EventInfoMsg Next(std::chrono::sys_seconds now);

  const Uuid& TransportNode() const { return tn_; }

 private:
  BatchBuilder(BatchOptions options, uint64_t seed);

  uint64_t Below(uint64_t bound);
  bool Chance(uint64_t one_in);
  Uuid RandomUuid();
  void FillAlert(EventInfo& alert, std::chrono::sys_seconds now);

  BatchOptions options_;
  std::mt19937_64 rng_;
  Uuid tn_;
  Uuid cluster_;
  uint32_t seq_ = 0;
};

// The value number `i` of a fixed cycle of record values that fail to decode as an EventInfoMsg.
std::string MalformedValue(std::size_t i);

}  // namespace ids::alertgen
