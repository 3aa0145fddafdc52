// The decoder against libprotobuf: for every input both accept or both refuse, and an accepted
// batch holds the same fields, presence included.
#include "internal/app/server/alert_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ids_event.pb.h"

namespace ids::server::wire {
namespace {

// Presence is compared always, the value only when both sides have the field. An absent field
// shows up as one failed presence check and not also as a difference from a default value.
template <typename T, typename U>
void ExpectOpt(const Opt<T>& got, bool has, const U& value, const std::string& what) {
  EXPECT_EQ(got.has, has) << what;
  if (got.has && has) {
    EXPECT_EQ(got.value, value) << what;
  }
}

// `want` is a valid reference even when the message is absent, since protobuf then returns a
// default instance. That is why presence comes in as a separate argument and ends the comparison
// when either side lacks it.
void ExpectUuid(const Opt<Uuid>& got, bool has, const UuidMsg& want, const std::string& what) {
  EXPECT_EQ(got.has, has) << what;
  if (!got.has || !has) return;
  ExpectOpt(got.value.left, want.has_left(), want.left(), what + ".left");
  ExpectOpt(got.value.right, want.has_right(), want.right(), what + ".right");
}

// Works as ExpectUuid does; the IPv6 side is compared as raw bytes, not as address text.
void ExpectIp(const Opt<IpAddress>& got, bool has, const IpAddressMsg& want,
              const std::string& what) {
  EXPECT_EQ(got.has, has) << what;
  if (!got.has || !has) return;
  ExpectOpt(got.value.ipv4, want.has_ipv4(), want.ipv4(), what + ".ipv4");
  ExpectOpt(got.value.ipv6, want.has_ipv6(), want.ipv6(), what + ".ipv6");
}

// Compares one alert field by field. `at` is put before each field name, so a failure reads like
// `event[1].metadata[0].key` and names the place without a debugger.
void ExpectEvent(const Event& got, const EventInfo& want, const std::string& at) {
  ExpectOpt(got.signature_id, want.has_signature_id(), want.signature_id(), at + "signature_id");
  ExpectOpt(got.signature_name, want.has_signature_name(), want.signature_name(),
            at + "signature_name");
  ExpectIp(got.source_ip_address, want.has_source_ip_address(), want.source_ip_address(),
           at + "source_ip_address");
  ExpectIp(got.destination_ip_address, want.has_destination_ip_address(),
           want.destination_ip_address(), at + "destination_ip_address");
  ExpectOpt(got.source_port, want.has_source_port(), want.source_port(), at + "source_port");
  ExpectOpt(got.destination_port, want.has_destination_port(), want.destination_port(),
            at + "destination_port");
  ExpectOpt(got.flow_dir_similar_to_attack, want.has_flow_dir_similar_to_attack(),
            want.flow_dir_similar_to_attack(), at + "flow_dir_similar_to_attack");
  ExpectOpt(got.flow_direction_inbound, want.has_flow_direction_inbound(),
            want.flow_direction_inbound(), at + "flow_direction_inbound");
  ExpectOpt(got.protocol, want.has_protocol(), want.protocol(), at + "protocol");
  ExpectOpt(got.app_protocol, want.has_app_protocol(), want.app_protocol(), at + "app_protocol");
  ExpectOpt(got.session_direction, want.has_session_direction(), want.session_direction(),
            at + "session_direction");
  ExpectOpt(got.event_direction, want.has_event_direction(), want.event_direction(),
            at + "event_direction");
  ExpectOpt(got.event_time, want.has_event_time(), want.event_time(), at + "event_time");
  ExpectOpt(got.severity, want.has_severity(), want.severity(), at + "severity");
  ExpectOpt(got.count, want.has_count(), want.count(), at + "count");
  ExpectOpt(got.vm_uuid, want.has_vm_uuid(), want.vm_uuid(), at + "vm_uuid");
  ExpectOpt(got.rule_id, want.has_rule_id(), want.rule_id(), at + "rule_id");
  ExpectOpt(got.user_id, want.has_user_id(), want.user_id(), at + "user_id");
  ExpectOpt(got.vnic_index, want.has_vnic_index(), want.vnic_index(), at + "vnic_index");
  ExpectOpt(got.lsp_uuid, want.has_lsp_uuid(), want.lsp_uuid(), at + "lsp_uuid");
  ExpectOpt(got.bytes_toserver, want.has_bytes_toserver(), want.bytes_toserver(),
            at + "bytes_toserver");
  ExpectOpt(got.bytes_toclient, want.has_bytes_toclient(), want.bytes_toclient(),
            at + "bytes_toclient");
  // Must be an ASSERT: it leaves this function before the loop below indexes entries that the
  // decoder may not have produced. Fields after the metadata then go unchecked for this alert.
  ASSERT_EQ(got.metadata.size(), static_cast<size_t>(want.metadata_size())) << at + "metadata";
  for (int i = 0; i < want.metadata_size(); ++i) {
    const std::string m = at + "metadata[" + std::to_string(i) + "].";
    const auto& g = got.metadata[static_cast<size_t>(i)];
    ExpectOpt(g.key, want.metadata(i).has_key(), want.metadata(i).key(), m + "key");
    ExpectOpt(g.value, want.metadata(i).has_value(), want.metadata(i).value(), m + "value");
  }
  ExpectOpt(got.profile_id, want.has_profile_id(), want.profile_id(), at + "profile_id");
  ExpectOpt(got.effective_action, want.has_effective_action(), want.effective_action(),
            at + "effective_action");
  ExpectUuid(got.logical_router_id, want.has_logical_router_id(), want.logical_router_id(),
             at + "logical_router_id");
  EXPECT_EQ(got.tenant_context.has, want.has_tenant_context()) << at + "tenant_context";
  if (got.tenant_context.has && want.has_tenant_context()) {
    const auto& t = want.tenant_context();
    ExpectOpt(got.tenant_context.value.org, t.has_org(), t.org(), at + "tenant_context.org");
    ExpectOpt(got.tenant_context.value.proj, t.has_proj(), t.proj(), at + "tenant_context.proj");
    ExpectOpt(got.tenant_context.value.vpc, t.has_vpc(), t.vpc(), at + "tenant_context.vpc");
  }
  ExpectOpt(got.source_ip_mask, want.has_source_ip_mask(), want.source_ip_mask(),
            at + "source_ip_mask");
  ExpectOpt(got.dest_ip_mask, want.has_dest_ip_mask(), want.dest_ip_mask(), at + "dest_ip_mask");
  ExpectUuid(got.pcap_id, want.has_pcap_id(), want.pcap_id(), at + "pcap_id");
}

// Decodes `bytes` both ways and holds the decoder to libprotobuf; a reused batch each time.
void ExpectAsLibprotobuf(const std::string& bytes, const std::string& label) {
  // Adds the label to each failure reported below, also to those raised inside the helpers, which
  // do not know the input.
  SCOPED_TRACE(label);
  // Static so that one batch is reused through all cases and rounds, including after refused
  // inputs that left it half filled. A field that DecodeBatch forgot to clear would show up here
  // as present where libprotobuf has none.
  static Batch batch;
  EventInfoMsg want;
  const bool parsed = want.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const bool decoded = DecodeBatch(bytes, batch);
  // Agreement is required on refusals as well. After a refusal neither result is compared, since
  // the batch may then hold anything.
  ASSERT_EQ(decoded, parsed);
  if (!parsed) return;
  // Stops before the loop would index events past the used ones; slots left from a larger earlier
  // batch would otherwise be read as if they were current.
  ASSERT_EQ(batch.size(), static_cast<size_t>(want.event_info_size()));
  for (int i = 0; i < want.event_info_size(); ++i) {
    ExpectEvent(batch[static_cast<size_t>(i)], want.event_info(i),
                "event[" + std::to_string(i) + "].");
  }
  ExpectUuid(batch.tn_uuid, want.has_tn_uuid(), want.tn_uuid(), "tn_uuid");
  ExpectUuid(batch.cluster_id, want.has_cluster_id(), want.cluster_id(), "cluster_id");
  EXPECT_EQ(batch.node_hdr.has, want.has_node_hdr());
  if (batch.node_hdr.has && want.has_node_hdr()) {
    ExpectOpt(batch.node_hdr.value.node_uuid, want.node_hdr().has_node_uuid(),
              want.node_hdr().node_uuid(), "node_hdr.node_uuid");
    ExpectOpt(batch.node_hdr.value.seq, want.node_hdr().has_seq(), want.node_hdr().seq(),
              "node_hdr.seq");
  }
  ExpectUuid(batch.site_uuid, want.has_site_uuid(), want.site_uuid(), "site_uuid");
  ExpectOpt(batch.ids_data_source, want.has_ids_data_source(), want.ids_data_source(),
            "ids_data_source");
}

// Every field set, two alerts, one of them with metadata.
std::string FullBatch() {
  EventInfoMsg msg;
  msg.mutable_tn_uuid()->set_left(1);
  // All 64 bits set, so a fixed64 that lost or sign-changed its upper half would be noticed.
  msg.mutable_tn_uuid()->set_right(0xFFFFFFFFFFFFFFFF);
  // Only the left half is set here and only the right half in site_uuid below, so the presence of
  // each half is checked on its own.
  msg.mutable_cluster_id()->set_left(3);
  msg.mutable_node_hdr()->set_node_uuid("node");
  msg.mutable_node_hdr()->set_seq(7);
  msg.mutable_site_uuid()->set_right(9);
  msg.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  for (int i = 0; i < 2; ++i) {
    EventInfo& e = *msg.add_event_info();
    e.set_signature_id(2009714);
    // The 0xFF byte is not valid UTF-8, so this also checks that text is carried through as plain
    // bytes.
    e.set_signature_name("ET \"<script>\" & \\ \xff");
    e.mutable_source_ip_address()->set_ipv4(0x0a01000b);
    // The explicit length keeps the two NUL bytes; 4 + 12 makes the 16 bytes of an IPv6 address.
    e.mutable_destination_ip_address()->set_ipv6(std::string("\x20\x01\0\0", 4) + "abcdefghijkl");
    e.set_source_port(49152);
    e.set_destination_port(80);
    e.set_flow_dir_similar_to_attack(true);
    e.set_flow_direction_inbound(false);
    e.set_protocol("TCP");
    e.set_app_protocol("http");
    // Goes out as a ten-byte varint with all bits set, which the decoder has to cut back to -1.
    e.set_session_direction(-1);
    e.set_event_direction(2);
    e.set_event_time(1797416908536);
    e.set_severity(3);
    e.set_count(4);
    e.set_vm_uuid("vm");
    e.set_rule_id(1000);
    // An empty text, like the false flag above and the zero index below, is still written and must
    // decode as present.
    e.set_user_id("");
    e.set_vnic_index(0);
    e.set_lsp_uuid("lsp");
    e.set_bytes_toserver(18734);
    e.set_bytes_toclient(0xFFFFFFFFFFFF);
    // Only the second alert has metadata, and its second entry has a key but no value, so both a
    // missing list and a missing half of an entry are covered.
    if (i == 1) {
      EventMetadataMsg* m = e.add_metadata();
      m->set_key("detector_id");
      m->set_value("ids-detector-1");
      e.add_metadata()->set_key("only a key");
    }
    e.set_profile_id("profile");
    e.set_effective_action(3);
    e.mutable_logical_router_id()->set_left(11);
    e.mutable_tenant_context()->set_org("org");
    e.mutable_tenant_context()->set_vpc("vpc");
    e.set_source_ip_mask(1);
    e.set_dest_ip_mask(2);
    e.mutable_pcap_id()->set_right(12);
  }
  return msg.SerializeAsString();
}

// Writes the shortest form, low seven bits first: 300 becomes AC 02, and 0 becomes a single zero
// byte. Longer forms of the same number have to be spelled out by hand in the cases.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The shift binds tighter than the `|`, so the wire type lands in the low three bits: field 40 as
// a group start is 40 * 8 + 3 = 323, written C3 02.
std::string Tag(uint32_t field, uint32_t wire) { return Varint(uint64_t{field} << 3 | wire); }
// A length-delimited field. `Len(1, "")` is the two bytes 0A 00, an alert without fields.
std::string Len(uint32_t field, const std::string& body) {
  return Tag(field, 2) + Varint(body.size()) + body;
}
// Opens all the groups and then closes them. They share the number 40, which the decoder does not
// know, so the ends match whatever level they close and the whole nest goes through Skip.
std::string Nested(int groups) {
  std::string out;
  for (int i = 0; i < groups; ++i) out += Tag(40, 3);
  for (int i = 0; i < groups; ++i) out += Tag(40, 4);
  return out;
}

TEST(AlertWireTest, DecodesAsLibprotobufDoes) {
  const std::string full = FullBatch();
  // The body of an alert whose signature_id is 5, without the field tag and length around it;
  // cases wrap it with Len(1, ...).
  const std::string event = Tag(1, 0) + Varint(5);
  // The nesting cases sit on both sides of the limit. Groups 100 deep still fit directly in the
  // batch and 101 do not; inside an alert, which takes a level itself, 99 fit and 100 do not.
  const struct {
    const char* name;
    // Hand-written bytes use an explicit length wherever they contain a NUL. The five-byte tag 88
    // 80 80 80 00 is a long form of 8, field 1 as a varint, which the batch skips as unknown
    // because alerts are length-delimited. One byte more and the tag is refused. In the length
    // case, 80 80 80 80 08 is 8 << 28 = 2^31, just above what a length may be.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"every field", full},
      {"an empty alert", Len(1, "")},
      {"unknown fields of each wire type",
       Len(1, event + Tag(99, 0) + Varint(1) + Tag(98, 1) + std::string(8, 'x') + Len(97, "abc") +
                  Tag(96, 5) + "abcd" + Tag(95, 3) + Tag(1, 0) + Varint(2) + Tag(95, 4)) +
           Tag(77, 0) + Varint(3)},
      {"known number, other wire type",
       Len(1, Tag(1, 2) + Varint(1) + "z" + Tag(2, 0) + Varint(4))},
      {"last scalar wins", Len(1, event + Tag(1, 0) + Varint(6))},
      {"sub-messages merge",
       Len(1, Len(3, Tag(1, 0) + Varint(10)) + Len(3, Tag(2, 2) + Varint(1) + "v") +
                  Len(27, Tag(1, 2) + Varint(1) + "o") + Len(27, Tag(3, 2) + Varint(1) + "p"))},
      {"batch parts merge", Len(2, Tag(1, 1) + std::string(8, '\1')) +
                                Len(2, Tag(2, 1) + std::string(8, '\2')) + Len(4, "") +
                                Len(4, Tag(2, 0) + Varint(9))},
      {"32-bit fields of 64-bit varints",
       Len(1, Tag(1, 0) + Varint(0x1'0000'0005) + Tag(11, 0) + Varint(0xFFFF'FFFF'FFFF'FFFF))},
      {"a varint of 10 bytes", Len(1, Tag(13, 0) + std::string(9, '\xff') + '\x7f')},
      {"a varint of 11 bytes", Len(1, Tag(13, 0) + std::string(10, '\xff') + '\x01')},
      {"a tag of 5 bytes", std::string("\x88\x80\x80\x80\x00", 5) + Varint(1)},
      {"a tag of 6 bytes", std::string("\x88\x80\x80\x80\x80\x00", 6) + Varint(1)},
      {"tag 0", Len(1, event) + std::string(1, '\0')},
      {"field 0 of a length", Tag(0, 2) + Varint(0)},
      {"an end of group outside one", Len(1, event) + Tag(5, 4)},
      {"an end of group of another number", Tag(40, 3) + Tag(41, 4)},
      {"a group without its end", Tag(40, 3)},
      {"wire type 6", Tag(1, 6)},
      {"wire type 7", Len(1, Tag(1, 7))},
      {"a length past the end", Tag(1, 2) + Varint(5) + "ab"},
      {"a length of 2^31", Tag(40, 2) + std::string("\x80\x80\x80\x80\x08", 5)},
      {"a fixed64 cut short", Len(2, Tag(1, 1) + "abc")},
      {"groups 99 deep in an alert", Len(1, Nested(99))},
      {"groups 100 deep in an alert", Len(1, Nested(100))},
      {"groups 100 deep in the batch", Nested(100)},
      {"groups 101 deep in the batch", Nested(101)},
  };
  for (const auto& c : cases) ExpectAsLibprotobuf(c.bytes, c.name);
}

// Mutations of a full batch: flipped, dropped, inserted bytes and cut-off ends.
TEST(AlertWireTest, MutatedBatchesDecodeAsLibprotobufDoes) {
  const std::string full = FullBatch();
  // The seed is fixed and the generator's sequence is laid down by the C++ standard. Numbers are
  // reduced with `%` and not through a distribution, whose results may differ between libraries.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = full;
    const int edits = 1 + static_cast<int>(random() % 4);
    // An erase or a cut can leave nothing, and the modulo by size() below would then divide by
    // zero.
    for (int k = 0; k < edits && !bytes.empty(); ++k) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          // Takes out one to three bytes; erase stops at the end of the string when fewer are
          // left.
          bytes.erase(at, 1 + random() % 3);
          break;
        case 2:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
        default:
          // Cuts off everything from `at` on. With `at` 0 the input becomes empty, which is a
          // valid batch without fields.
          bytes.resize(at);
      }
    }
    ExpectAsLibprotobuf(bytes, "round " + std::to_string(round));
    // An ASSERT in the helper returns only from the helper, so without this check one fault could
    // be reported again in thousands of later rounds. The label of the last trace names the round
    // that failed.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ids::server::wire
