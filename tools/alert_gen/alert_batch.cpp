/*
 * Generates protobuf alert batches from a seeded random generator and parses the text forms of
 * their settings. ParseIpPool, ParseUuid and ParseDataSource produce values for BatchOptions;
 * Create checks the pool, the constructor fixes the node and cluster ids, and each call of Next
 * fills a header and then its alerts through FillAlert. Random values all come from the one
 * generator in call order. Adding, removing or moving a draw therefore changes everything drawn
 * after it for a given seed.
 */
#include "tools/alert_gen/alert_batch.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "common/text/trim.h"

namespace ids::alertgen {
namespace {

// The largest block accepted, so that a typo cannot ask for millions of addresses.
constexpr int kMinPrefixLength = 16;

// What an alert takes over as a set, so that port and protocols fit the signature. An empty
// app_protocol means none is named, and "http" makes FillAlert add the URL and host metadata.
struct Signature {
  uint32_t id;
  const char* name;
  const char* protocol;
  const char* app_protocol;
  uint32_t port;
};

// FillAlert picks by index modulo the size, so adding or reordering entries changes the batches
// that a seed gives.
constexpr std::array<Signature, 7> kSignatures = {{
    {2001219, "ET SCAN Potential SSH Scan", "TCP", "ssh", 22},
    {2010935, "ET SCAN Suspicious inbound to MSSQL port 1433", "TCP", "", 1433},
    {2024364, "ET SCAN Possible Nmap User-Agent Observed", "TCP", "http", 80},
    {2027865, "ET INFO Observed DNS Query to .cloud TLD", "UDP", "dns", 53},
    {2013028, "ET POLICY curl User-Agent Outbound", "TCP", "http", 8080},
    {2034647, "ET EXPLOIT Apache log4j RCE Attempt (CVE-2021-44228)", "TCP", "tls", 443},
    {2009714, "ET WEB_SERVER Script tag in URI <script> & alert", "TCP", "http", 80},
}};

constexpr std::array<const char*, 3> kUsers = {"", "alice", "svc-backup"};
constexpr std::array<const char*, 3> kHosts = {"shop.example.com", "intranet.example.org",
                                               "cdn.example.net"};

Result<uint32_t> ParseIpv4(std::string_view text) {
  const std::string copy(text);
  in_addr addr{};
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) {
    return Error{"not an IPv4 address: " + copy};
  }
  return ntohl(addr.s_addr);
}

// Tries the forms in the order block, IPv6, single IPv4. The slash is looked for first, so
// "fd00::/64" is read as an IPv4 block and refused. Each check comes before the first push_back,
// so a refused item adds nothing to the pool.
Status AddPoolItem(std::string_view item, std::vector<PoolAddress>& pool) {
  const std::string text(item);
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    auto base = ParseIpv4(item.substr(0, slash));
    if (!base.ok()) return Error{"bad address block " + text + ": " + base.error().message};
    const std::string_view length_text = item.substr(slash + 1);
    // from_chars must consume the whole text: "24x" stops early and is refused through end, while
    // "x" and an empty length are refused through ec.
    int length = -1;
    const auto [end, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc() || end != length_text.data() + length_text.size() ||
        length < kMinPrefixLength || length > 32) {
      return Error{"bad address block " + text + ": the length must be from " +
                   std::to_string(kMinPrefixLength) + " to 32"};
    }
    const uint64_t size = uint64_t{1} << (32 - length);
    const uint32_t first = *base & static_cast<uint32_t>(~(size - 1));
    // Network and broadcast addresses are not hosts, except in blocks of one or two.
    const uint64_t skip = size > 2 ? 1 : 0;
    for (uint64_t i = skip; i < size - skip; ++i) {
      pool.push_back({.ipv4 = static_cast<uint32_t>(first + i), .ipv6 = {}});
    }
    return Status::Ok();
  }
  if (item.find(':') != std::string_view::npos) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
      return Error{"not an IPv6 address: " + text};
    }
    // Built from a byte range rather than a C string, because IPv6 addresses often contain zero
    // bytes.
    pool.push_back({.ipv4 = std::nullopt, .ipv6 = std::string(bytes.begin(), bytes.end())});
    return Status::Ok();
  }
  auto v4 = ParseIpv4(item);
  if (!v4.ok()) return v4.error();
  pool.push_back({.ipv4 = *v4, .ipv6 = {}});
  return Status::Ok();
}

// Private ranges (RFC 1918, unique local IPv6) get the private mask, as transport nodes set it.
bool IsPrivate(const PoolAddress& address) {
  if (address.ipv4) {
    const uint32_t a = *address.ipv4;
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
  }
  // Masking the lowest bit accepts both 0xFC and 0xFD as first byte, which is fc00::/7.
  return !address.ipv6.empty() && (static_cast<unsigned char>(address.ipv6[0]) & 0xFE) == 0xFC;
}

void SetAddress(IpAddressMsg& msg, const PoolAddress& address) {
  if (address.ipv4) {
    msg.set_ipv4(*address.ipv4);
  } else {
    msg.set_ipv6(address.ipv6);
  }
}

void SetUuid(UuidMsg& msg, const Uuid& uuid) {
  msg.set_left(uuid.left);
  msg.set_right(uuid.right);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Cuts items off the front until the text is used up. Empty items are skipped, so doubled or
// trailing commas do no harm, but the first bad item fails the whole list. Repeated addresses are
// kept and so are drawn more often.
Result<std::vector<PoolAddress>> ParseIpPool(std::string_view pool_text) {
  std::vector<PoolAddress> pool;
  while (!pool_text.empty()) {
    const auto comma = pool_text.find(',');
    // Without a comma the count is npos, and substr then gives the whole remainder.
    const std::string_view item = Trim(pool_text.substr(0, comma), " ");
    pool_text = comma == std::string_view::npos ? std::string_view() : pool_text.substr(comma + 1);
    if (item.empty()) continue;
    if (Status added = AddPoolItem(item, pool); !added.ok()) return added.error();
  }
  if (pool.empty()) return Error{"the address pool is empty"};
  return pool;
}

// Takes exactly 36 characters with dashes at the four fixed places; braces or missing dashes are
// refused.
Result<Uuid> ParseUuid(std::string_view text) {
  const auto bad = [&] {
    return Error{"not a UUID (8-4-4-4-12 hex digits): " + std::string(text)};
  };
  if (text.size() != 36) return bad();
  Uuid uuid;
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return bad();
    // Counts hex digits, not characters. Of the 36 characters 4 are dashes, so 16 digits go to
    // each half and no bits are shifted out.
    uint64_t& half = digits < 16 ? uuid.left : uuid.right;
    half = half << 4 | static_cast<uint64_t>(d);
    ++digits;
  }
  return uuid;
}

std::string FormatUuid(const Uuid& uuid) {
  // 36 characters and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(uuid.left >> 32),
                static_cast<unsigned>(uuid.left >> 16 & 0xFFFF),
                static_cast<unsigned>(uuid.left & 0xFFFF), static_cast<unsigned>(uuid.right >> 48),
                static_cast<unsigned long long>(uuid.right & 0xFFFFFFFFFFFFULL));
  return text;
}

Result<DataSource> ParseDataSource(std::string_view name) {
  if (name == "distributed") return DataSource::kDistributed;
  if (name == "edge") return DataSource::kEdge;
  if (name == "sensor") return DataSource::kSensor;
  if (name == "none") return DataSource::kNone;
  return Error{"unknown source " + std::string(name) + " (distributed, edge, sensor or none)"};
}

// The one way to get a builder. FillAlert takes draws modulo the pool size, so an empty pool would
// mean a division by zero.
Result<BatchBuilder> BatchBuilder::Create(BatchOptions options, uint64_t seed) {
  if (options.ips.empty()) return Error{"the address pool is empty"};
  return BatchBuilder(std::move(options), seed);
}

// A given node id saves the two draws of a random one, so the same seed gives different alerts
// with and without options.tn.
BatchBuilder::BatchBuilder(BatchOptions options, uint64_t seed)
    : options_(std::move(options)), rng_(seed) {
  tn_ = options_.tn ? *options_.tn : RandomUuid();
  cluster_ = RandomUuid();
}

// Plain modulo rather than a std distribution: distributions differ between standard libraries,
// and the same seed must give the same batches everywhere. The bias is negligible here.
uint64_t BatchBuilder::Below(uint64_t bound) { return rng_() % bound; }

// True once in one_in draws on average: Chance(4) holds for a quarter of them. one_in must not be
// 0.
bool BatchBuilder::Chance(uint64_t one_in) { return Below(one_in) == 0; }

Uuid BatchBuilder::RandomUuid() {
  // Braced initialisers are evaluated left to right, so left gets the first draw with any
  // compiler. Function arguments would give no such order.
  Uuid uuid{rng_(), rng_()};
  uuid.left = (uuid.left & ~uint64_t{0xF000}) | 0x4000;  // version 4
  // Sets the top two bits to binary 10, the standard UUID variant, so the fourth group starts with
  // 8, 9, a or b.
  uuid.right = (uuid.right & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
  return uuid;
}

EventInfoMsg BatchBuilder::Next(std::chrono::sys_seconds now) {
  EventInfoMsg msg;
  SetUuid(*msg.mutable_tn_uuid(), tn_);
  SetUuid(*msg.mutable_cluster_id(), cluster_);
  msg.mutable_node_hdr()->set_node_uuid(FormatUuid(tn_));
  // Counts from 0 per builder, and is what sets batches apart even when they hold no alerts.
  msg.mutable_node_hdr()->set_seq(seq_++);
  // Without sites no number is drawn here, which shifts the later draws compared with a run that
  // has them.
  if (!options_.sites.empty()) {
    SetUuid(*msg.mutable_site_uuid(), options_.sites[Below(options_.sites.size())]);
  }
  switch (options_.source) {
    case DataSource::kNone:
      break;
    case DataSource::kDistributed:
      msg.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_DISTRIBUTED_IDS);
      break;
    case DataSource::kEdge:
      msg.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
      break;
    case DataSource::kSensor:
      msg.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_STANDALONE_SENSOR);
      break;
  }
  for (uint32_t i = 0; i < options_.alerts_per_batch; ++i) FillAlert(*msg.add_event_info(), now);
  return msg;
}

void BatchBuilder::FillAlert(EventInfo& alert, std::chrono::sys_seconds now) {
  const Signature& sig = kSignatures[Below(kSignatures.size())];
  const auto& pool = options_.ips;
  const size_t src = Below(pool.size());
  size_t dst = Below(pool.size());
  // Moves to the next address so that the two ends differ, wrapping at the end: with 4 addresses
  // and both at index 3, dst becomes 0. With a single address both ends are the same.
  if (pool.size() > 1 && dst == src) dst = (dst + 1) % pool.size();

  alert.set_signature_id(sig.id);
  alert.set_signature_name(sig.name);
  SetAddress(*alert.mutable_source_ip_address(), pool[src]);
  SetAddress(*alert.mutable_destination_ip_address(), pool[dst]);
  // Gives 1024 to 65535, since the draw is at most 64511.
  alert.set_source_port(static_cast<uint32_t>(1024 + Below(64512)));
  alert.set_destination_port(sig.port);
  alert.set_flow_dir_similar_to_attack(Chance(2));
  alert.set_flow_direction_inbound(Chance(2));
  alert.set_protocol(sig.protocol);
  alert.set_app_protocol(sig.app_protocol);
  alert.set_session_direction(static_cast<int32_t>(1 + Below(2)));
  alert.set_event_direction(static_cast<int32_t>(1 + Below(3)));
  // Signed, so that a negative offset moves the alerts into the past.
  const int64_t seconds = now.time_since_epoch().count() + options_.time_offset_seconds;
  // Drawn in both modes, so switching options.millis changes the time field and leaves the
  // remaining draws as they were.
  const uint64_t millis_part = Below(1000);
  alert.set_event_time(options_.millis ? static_cast<uint64_t>(seconds) * 1000 + millis_part
                                       : static_cast<uint64_t>(seconds));
  alert.set_severity(static_cast<uint32_t>(1 + Below(4)));
  alert.set_count(static_cast<uint32_t>(1 + Below(5)));
  alert.set_vm_uuid(FormatUuid(RandomUuid()));
  alert.set_rule_id(static_cast<uint32_t>(1000 + Below(1000)));
  alert.set_user_id(kUsers[Below(kUsers.size())]);
  alert.set_vnic_index(static_cast<uint32_t>(Below(4)));
  alert.set_lsp_uuid(FormatUuid(RandomUuid()));
  alert.set_bytes_toserver(Below(1'000'000));
  alert.set_bytes_toclient(Below(10'000'000));
  // Comes before the optional HTTP entries, so it is at index 0 in every alert; the tests read it
  // there.
  auto* detector = alert.add_metadata();
  detector->set_key("detector_id");
  detector->set_value("ids-detector-" + std::to_string(1 + Below(3)));
  // The string_view makes this compare the text, not the pointers. HTTP alerts take two more draws
  // than others.
  if (std::string_view(sig.app_protocol) == "http") {
    auto* url = alert.add_metadata();
    url->set_key("http_url");
    url->set_value("/login?id=" + std::to_string(Below(100)));
    auto* host = alert.add_metadata();
    host->set_key("http_hostname");
    host->set_value(kHosts[Below(kHosts.size())]);
  }
  alert.set_profile_id("ids-profile-default");
  // Mostly alerts, now and then a drop or a reject.
  alert.set_effective_action(Chance(4) ? static_cast<int32_t>(1 + Below(2)) : 0);
  SetUuid(*alert.mutable_logical_router_id(), RandomUuid());
  alert.set_source_ip_mask(IsPrivate(pool[src]) ? EventInfo::IP_MASK_PRIVATE
                                                : EventInfo::IP_MASK_PUBLIC);
  alert.set_dest_ip_mask(IsPrivate(pool[dst]) ? EventInfo::IP_MASK_PRIVATE
                                              : EventInfo::IP_MASK_PUBLIC);
  // Three alerts in four carry no pcap_id at all, so readers meet both the set and the unset
  // field.
  if (Chance(4)) SetUuid(*alert.mutable_pcap_id(), RandomUuid());
}

std::string MalformedValue(std::size_t i) {
  using namespace std::string_literals;
  // std::string literals keep the zero byte in the third value, which a plain C string would cut
  // off. The index wraps, so i = 5 gives the second value.
  static const std::array<std::string, 4> kValues = {
      "\x0a"s,                  // length-delimited field without its length
      "\x0a\x10\x08\x01"s,      // a length that runs past the end
      "\x0f\x00"s,              // wire type 7 does not exist
      "\x30\x80\x80\x80\x80"s,  // a varint cut short
  };
  return kValues[i % kValues.size()];
}

}  // namespace ids::alertgen
