#pragma once

// A decoder of the host topic's alert batches (EventInfoMsg) into views of the record's own bytes:
// libprotobuf's parse copies every text field into the message, which is a third of the record
// road. It accepts exactly what libprotobuf accepts for these messages: unknown fields of every
// wire type are skipped, a field of a known number with another wire type counts as unknown, the
// last value of a scalar wins, and each further occurrence of a sub-message merges into it.
//
// The views point into the decoded bytes and live as long as they do.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ids::server::wire {

template <typename T>
struct Opt {
  T value{};
  bool has = false;

  void Set(T v) {
    value = v;
    has = true;
  }
};

struct Uuid {
  Opt<uint64_t> left;
  Opt<uint64_t> right;
};

struct IpAddress {
  Opt<uint32_t> ipv4;
  Opt<std::string_view> ipv6;
};

struct TenantContext {
  Opt<std::string_view> org;
  Opt<std::string_view> proj;
  Opt<std::string_view> vpc;
};

struct Metadata {
  Opt<std::string_view> key;
  Opt<std::string_view> value;
};

struct Event {
  Opt<uint32_t> signature_id;
  Opt<std::string_view> signature_name;
  Opt<IpAddress> source_ip_address;
  Opt<IpAddress> destination_ip_address;
  Opt<uint32_t> source_port;
  Opt<uint32_t> destination_port;
  Opt<bool> flow_dir_similar_to_attack;
  Opt<bool> flow_direction_inbound;
  Opt<std::string_view> protocol;
  Opt<std::string_view> app_protocol;
  Opt<int32_t> session_direction;
  Opt<int32_t> event_direction;
  Opt<uint64_t> event_time;
  Opt<uint32_t> severity;
  Opt<uint32_t> count;
  Opt<std::string_view> vm_uuid;
  Opt<uint32_t> rule_id;
  Opt<std::string_view> user_id;
  Opt<uint32_t> vnic_index;
  Opt<std::string_view> lsp_uuid;
  Opt<uint64_t> bytes_toserver;
  Opt<uint64_t> bytes_toclient;
  std::vector<Metadata> metadata;
  Opt<std::string_view> profile_id;
  Opt<int32_t> effective_action;
  Opt<Uuid> logical_router_id;
  Opt<TenantContext> tenant_context;
  Opt<int32_t> source_ip_mask;
  Opt<int32_t> dest_ip_mask;
  Opt<Uuid> pcap_id;
};

struct NodeHdr {
  Opt<std::string_view> node_uuid;
  Opt<uint32_t> seq;
};

struct Batch {
  // Events beyond `events_used` are kept for their metadata's storage: a reused batch decodes
  // without allocating once it has seen its largest record.
  std::vector<Event> events;
  size_t events_used = 0;
  Opt<Uuid> tn_uuid;
  Opt<Uuid> cluster_id;
  Opt<NodeHdr> node_hdr;
  Opt<Uuid> site_uuid;
  Opt<int32_t> ids_data_source;

  size_t size() const { return events_used; }
  const Event& operator[](size_t i) const { return events[i]; }
};

// Decodes `bytes` into `out`, replacing what it held. False where libprotobuf's ParseFromArray
// fails; `out` is then not to be used.
bool DecodeBatch(std::string_view bytes, Batch& out);

}  // namespace ids::server::wire
