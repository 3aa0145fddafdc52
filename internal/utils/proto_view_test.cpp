/*
 * Checks the JSON view of protobuf messages against exact text. One test builds a batch, sends it
 * through serialization and parsing, and compares its indented form; the others use the compact
 * style, an empty batch and a protobuf wrapper type. The debug path hands back a plain string,
 * while MarshalProtoJson hands back a Result, so the tests that call it look at ok() before they
 * read the text or the error.
 */
#include "internal/utils/proto_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <google/protobuf/wrappers.pb.h>

#include "ids_event.pb.h"
#include "internal/utils/render.h"

namespace ids::utils {
namespace {

// A decoded batch with present zero values, an out-of-list enumeration number, invalid UTF-8,
// empty bytes, a nested empty message and an unknown field.
ids::EventInfoMsg SampleBatch() {
  ids::EventInfoMsg batch;
  // The fields are set in the reverse of the order in which the view prints them, so the expected
  // text shows that field numbers, not the order of the calls, decide the order.
  batch.set_ids_data_source(2);
  batch.mutable_site_uuid()->set_left(0x0123456789abcdef);

  ids::EventInfo* first = batch.add_event_info();
  first->set_effective_action(9);
  first->set_signature_id(0);
  first->set_signature_name(
      "bad\xff"
      "name<");
  first->mutable_source_ip_address()->set_ipv4(167772161);
  // The length 16 is given because the literal holds zero bytes, at the first of which a plain C
  // string would end.
  first->mutable_destination_ip_address()->set_ipv6(
      std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  first->set_flow_direction_inbound(false);
  first->set_event_time(1700000000);
  // The largest 64-bit value has to come out digit for digit; a detour through a double would
  // round it.
  first->set_bytes_toserver(std::numeric_limits<uint64_t>::max());
  ids::EventMetadataMsg* meta = first->add_metadata();
  meta->set_key("k");
  meta->set_value("");
  first->mutable_logical_router_id()->set_left(1);
  first->mutable_logical_router_id()->set_right(2);
  // Calling the mutable accessor is enough to make the submessage present, hence "pcap_id": {} in
  // the view.
  first->mutable_pcap_id();

  ids::EventInfo* second = batch.add_event_info();
  // The address is present but its bytes are empty, so the object is shown without members. The
  // event time of 0 below is shown because it was set.
  second->mutable_source_ip_address()->set_ipv6("");
  second->set_event_time(0);

  // Field 7 is not in the schema: decoded, kept aside, never shown.
  ids::EventInfoMsg decoded;
  // 0x38 is field number 7 with wire type 0 (7 << 3 | 0), and 0x05 is its varint value. A
  // serialized message can be extended by appending fields.
  EXPECT_TRUE(decoded.ParseFromString(batch.SerializeAsString() + "\x38\x05"));
  return decoded;
}

TEST(ProtoViewTest, BatchDebugView) {
  EXPECT_EQ(GetPrettyJsonStr(SampleBatch()),
            R"({
    "event_info": [
        {
            "signature_id": 0,
            "signature_name": "bad\ufffdname\u003c",
            "source_ip_address": {
                "ipv4": 167772161
            },
            "destination_ip_address": {
                "ipv6": "IAENuAAAAAAAAAAAAAAAAQ=="
            },
            "flow_direction_inbound": false,
            "event_time": 1700000000,
            "bytes_toserver": 18446744073709551615,
            "metadata": [
                {
                    "key": "k",
                    "value": ""
                }
            ],
            "effective_action": 9,
            "logical_router_id": {
                "left": 1,
                "right": 2
            },
            "pcap_id": {}
        },
        {
            "source_ip_address": {},
            "event_time": 0
        }
    ],
    "site_uuid": {
        "left": 81985529216486895
    },
    "ids_data_source": 2
})");
}

TEST(ProtoViewTest, CompactFormAndEmptyMessage) {
  ids::EventInfoMsg batch;
  EXPECT_EQ(GetPrettyJsonStr(batch), "{}");
  batch.add_event_info()->set_signature_id(0);
  auto compact = MarshalProtoJson(batch, JsonStyle::kCompact);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"event_info":[{"signature_id":0}]})");
}

TEST(ProtoViewTest, AnyMessageThroughReflection) {
  google::protobuf::DoubleValue value;
  value.set_value(2.5);
  auto text = MarshalProtoJson(value, JsonStyle::kCompact);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"value":2.5})");

  // JSON has no NaN, so the writer's error has to come back through the Result.
  value.set_value(std::nan(""));
  auto failed = MarshalProtoJson(value, JsonStyle::kIndented);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "json: unsupported value: NaN");
}

}  // namespace
}  // namespace ids::utils
