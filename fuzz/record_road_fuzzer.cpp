// The record road: raw host-record bytes through RecordConverter::processMessage (decode, filter,
// validate, stamp, convert, enrich, encode) into a capturing producer. Every produced value must be
// one valid UTF-8 JSON object with exactly the output record's keys, each of its JSON type; a
// record over 1 MiB or a batch of more than 10,000 alerts is refused whole.
//
// Input: byte 0 chooses the converter's set-up (bits below), byte 1 salts the inventory's answers,
// the rest is the record value (an EventInfoMsg).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "ids_event.pb.h"
#include "internal/app/server/record_converter.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

constexpr uint8_t kBatchLookups = 1 << 0;
constexpr uint8_t kProcessCache = 1 << 1;
constexpr uint8_t kDebugLog = 1 << 2;
constexpr uint8_t kFilterList = 1 << 3;  // a host filter that lists other nodes
constexpr uint8_t kFilterOwn = 1 << 4;   // ... and the batch's own node
constexpr uint8_t kProducerFails = 1 << 5;
// Bits 6 and 7 pick the future-time tolerance.
constexpr int64_t kTolerances[4] = {0, 60, 86400, 10 * 365 * 86400};

constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1800000000)};  // 2027-01-15
constexpr char kDefaultSite[] = "3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13";
constexpr char kOtherSite[] = "9f216e0d-4c7a-4b13-8d7e-3c1f0b628d7e";

enum class Kind { kText, kUint32, kUint64, kInt64, kBool };

// The output record's keys: 34 always present, 4 only when the alert carries them.
const std::map<std::string, Kind, std::less<>>& RequiredKeys() {
  static const auto* keys = new std::map<std::string, Kind, std::less<>>{
      {"appProtocol", Kind::kText},
      {"bytesToClient", Kind::kUint64},
      {"bytesToServer", Kind::kUint64},
      {"count", Kind::kUint32},
      {"destinationComputeType", Kind::kText},
      {"destinationIpAddress", Kind::kText},
      {"destinationIsPrivate", Kind::kBool},
      {"destinationPort", Kind::kUint32},
      {"destinationSiteId", Kind::kText},
      {"destinationVmUuid", Kind::kText},
      {"effectiveAction", Kind::kText},
      {"eventOriginSite", Kind::kText},
      {"eventTime", Kind::kInt64},
      {"flowDirSimilarToAttack", Kind::kText},
      {"flowDirectionInbound", Kind::kText},
      {"logicalRouterId", Kind::kText},
      {"lspUuid", Kind::kText},
      {"pcapUuid", Kind::kText},
      {"profileId", Kind::kText},
      {"protocol", Kind::kText},
      {"ruleId", Kind::kUint32},
      {"severity", Kind::kUint32},
      {"signatureId", Kind::kUint32},
      {"signatureName", Kind::kText},
      {"sourceComputeType", Kind::kText},
      {"sourceIpAddress", Kind::kText},
      {"sourceIsPrivate", Kind::kBool},
      {"sourcePort", Kind::kUint32},
      {"sourceSiteId", Kind::kText},
      {"sourceVmUuid", Kind::kText},
      {"transportNodeUuid", Kind::kText},
      {"userId", Kind::kText},
      {"vmUuid", Kind::kText},
      {"vnicIndex", Kind::kUint32},
  };
  return *keys;
}

const std::map<std::string, Kind, std::less<>>& OptionalKeys() {
  static const auto* keys = new std::map<std::string, Kind, std::less<>>{
      {"detectorId", Kind::kText},
      {"eventSource", Kind::kText},
      {"httpHostname", Kind::kText},
      {"httpUrl", Kind::kText},
  };
  return *keys;
}

bool HasKind(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kInt64:
      return v.is_number_integer();
    case Kind::kUint64:
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() == 0);
    case Kind::kUint32:
      return v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
  }
  return false;
}

void CheckRecord(const std::string& value, int64_t tolerance) {
  FUZZ_CHECK(ids::fuzz::ValidUtf8(value), value);
  const nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), value);
  FUZZ_CHECK(doc.is_object(), value);
  // The encoder writes the keys in ascending byte order and each once.
  const nlohmann::ordered_json ordered =
      nlohmann::ordered_json::parse(value, nullptr, /*allow_exceptions=*/false);
  std::string previous;
  for (const auto& [key, member] : ordered.items()) {
    FUZZ_CHECK(previous.empty() || previous < key, value);
    previous = key;
  }
  size_t required = 0;
  for (const auto& [key, member] : doc.items()) {
    if (auto it = RequiredKeys().find(key); it != RequiredKeys().end()) {
      FUZZ_CHECK(HasKind(member, it->second), key + " in " + value);
      ++required;
    } else if (auto opt = OptionalKeys().find(key); opt != OptionalKeys().end()) {
      FUZZ_CHECK(HasKind(member, opt->second), key + " in " + value);
    } else {
      FUZZ_CHECK(false, "unexpected key " + key + " in " + value);
    }
  }
  FUZZ_CHECK(required == RequiredKeys().size(), value);
  // Alerts later than now plus the tolerance are refused, not encoded.
  FUZZ_CHECK(doc["eventTime"].get<int64_t>() <= kNow.time_since_epoch().count() + tolerance, value);
}

// An inventory that makes its answers up from the address text and the input's salt: nobody, an
// owner in the batch's site, one in another site only, or both, so that every enrichment path of
// the converter is reached.
class DerivedInventory final : public datautil::DBAccessInterface {
 public:
  DerivedInventory(uint8_t salt, std::string site) : salt_(salt), site_(std::move(site)) {}

  datautil::IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                                 const std::vector<std::string>& ips) override {
    datautil::IpComputeSiteMap out;
    for (const std::string& ip : ips) {
      uint32_t h = 2166136261u ^ salt_;
      for (char c : ip) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      const std::string owner = "mp-" + std::to_string(h % 97);
      switch (h % 5) {
        case 0:
          break;
        case 1:
          out[ip][site_] = {"VM", ip, h, owner, site_};
          break;
        case 2:
          out[ip][kOtherSite] = {"BAREMETAL", ip, h, owner, kOtherSite};
          break;
        case 3:
          out[ip][site_] = {"VM", ip, h, owner, site_};
          out[ip][kOtherSite] = {"EDGE", ip, h + 1, owner + "-b", kOtherSite};
          break;
        default:
          out[ip];  // known to the inventory, but every row was dropped
      }
    }
    return out;
  }
  datautil::ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>&,
                                                            TimePoint, TimePoint) override {
    return {};
  }

 private:
  uint8_t salt_;
  std::string site_;
};

class CapturingProducer final : public kafkautil::ProducerUtils {
 public:
  explicit CapturingProducer(int fail_at) : fail_at_(fail_at) {}
  Status WriteIdsEventMessage(std::string_view, std::string_view value,
                              kafkautil::TrackedRecord*) override {
    if (writes_++ == fail_at_) return Error{"kafka: queue closed"};
    values.emplace_back(value);
    return {};
  }
  void WriteDeadLetter(std::string_view, const Error&, kafkautil::TrackedRecord&) override {}

  std::vector<std::string> values;

 private:
  int fail_at_;
  int writes_ = 0;
};

}  // namespace
}  // namespace ids::server

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ids::server;
  ids::fuzz::QuietLogger();
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t salt = data[1];
  const std::span<const uint8_t> value(data + 2, size - 2);

  // The harness's own reading of the batch, for the site the inventory answers with and for the
  // number of records to expect.
  ids::EventInfoMsg msg;
  const bool decodes = msg.ParseFromArray(value.data(), static_cast<int>(value.size()));
  std::string site = kDefaultSite;
  std::string tn;
  if (decodes) {
    if (msg.has_site_uuid()) site = ids::utils::UuidToStr(&msg.site_uuid()).value();
    if (msg.has_tn_uuid()) tn = ids::utils::UuidToStr(&msg.tn_uuid()).value();
  }

  std::vector<std::string> hosts;
  if (flags & kFilterList) hosts = {"0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11", ""};
  if ((flags & kFilterList) && (flags & kFilterOwn)) hosts.push_back(tn);
  const ids::filterhost::FilterHost filter(hosts);

  const int64_t tolerance = kTolerances[flags >> 6];
  ConverterSettings settings;
  settings.eventTimeToleranceSec = tolerance;
  settings.batchLookups = (flags & kBatchLookups) != 0;
  ids::ttlcache::IpComputeTTLCache* cache =
      (flags & kProcessCache) ? &ids::ttlcache::GetIpComputeTTLCache(64, 3600, 60) : nullptr;
  ids::utils::Log().SetThreshold((flags & kDebugLog) ? ids::utils::Level::Debug
                                                     : ids::utils::Level::Info);

  DerivedInventory inventory(salt, site);
  CapturingProducer producer((flags & kProducerFails) ? salt % 4 : -1);
  DefaultSite default_site([] { return std::string(kDefaultSite); });
  RecordConverter converter(settings, filter, default_site, producer, inventory, cache,
                            [] { return kNow; });

  ids::kafkautil::ConsumedRecord record;
  record.topic = "ids-alerts";
  record.value = value;
  ids::metrics::Counter& refusals = ids::metrics::Service().batches.tooLarge;
  const uint64_t refused_before = refusals.Value();
  const ids::Status status = converter.processMessage(record, "ids-druid");
  const bool refused = refusals.Value() != refused_before;

  FUZZ_CHECK(decodes || !status.ok(), "undecodable batch accepted");
  // Records past the limits, and only those, are refused whole, before anything is converted. One
  // that does not decode may be refused for the alerts it holds before its fault.
  const bool over_size = value.size() > kMaxHostRecordBytes;
  const bool over_alerts = decodes && msg.event_info_size() > kMaxAlertsPerBatch;
  FUZZ_CHECK((!decodes && !over_size) || refused == (over_size || over_alerts),
             std::string(refused ? "refused" : "took") + " a batch of " +
                 std::to_string(value.size()) + " bytes and " +
                 std::to_string(msg.event_info_size()) + " alerts");
  FUZZ_CHECK(!refused || (!status.ok() && producer.values.empty()), "a refused batch went out");
  for (const std::string& out : producer.values) CheckRecord(out, tolerance);
  if (status.ok() && decodes) {
    const size_t want = filter.Filter(tn) ? static_cast<size_t>(msg.event_info_size()) : 0;
    FUZZ_CHECK(producer.values.size() == want, "a handled batch lost or added records");
  }
  return 0;
}
