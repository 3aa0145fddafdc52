/*
 * Pins how the generated EventInfoMsg parser treats hand-written wire bytes: field presence,
 * unknown fields and enum values, repeated fields, byte order and malformed input. Each table row
 * gives hex text that Wire turns into bytes, the expected parse result and, for accepted input, a
 * check of the decoded message. A tag byte is the field number times 8 plus the wire type, which
 * is how the rows can be read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ids_event.pb.h"

namespace ids {
namespace {

// Bytes from hex pairs separated by blanks: "0a 02 68 00".
std::string Wire(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Takes exactly two digits at a time, so the pairs must be complete; "0a 02" gives the bytes
    // 10 and 2.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One row: check is null for input that must be refused, since a failed parse leaves nothing to
// rely on.
struct DecodeCase {
  const char* name;
  const char* hex;
  bool ok;
  std::function<void(const EventInfoMsg&)> check;
};

TEST(EventInfoMsgDecode, WireFixtures) {
  const DecodeCase cases[] = {
      {"empty value", "", true,
       [](const EventInfoMsg& m) {
         EXPECT_EQ(m.event_info_size(), 0);
         EXPECT_FALSE(m.has_tn_uuid());
         EXPECT_FALSE(m.has_site_uuid());
         EXPECT_FALSE(m.has_ids_data_source());
       }},
      {"unknown field 7 (varint and length-delimited) is skipped", "38 05 30 02 3a 02 aa bb", true,
       [](const EventInfoMsg& m) {
         // 38 is field 7 as a varint and 3a is field 7 with a length, here 2 bytes. Field 6 (30
         // 02) stands between them, so reading it proves that parsing resumes after a skipped
         // field.
         EXPECT_EQ(m.event_info_size(), 0);
         ASSERT_TRUE(m.has_ids_data_source());
         EXPECT_EQ(m.ids_data_source(), EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
       }},
      {"effective_action outside its enumeration stays present", "0a 03 c8 01 09", true,
       [](const EventInfoMsg& m) {
         // The tag c8 01 is a two-byte varint: 0x48 + 128 = 200, which is field 25 as a varint.
         // Its value 9 must survive although the enumeration does not list it.
         ASSERT_EQ(m.event_info_size(), 1);
         ASSERT_TRUE(m.event_info(0).has_effective_action());
         EXPECT_EQ(m.event_info(0).effective_action(), 9);
       }},
      {"ids_data_source outside its enumeration stays present", "30 07", true,
       [](const EventInfoMsg& m) {
         ASSERT_TRUE(m.has_ids_data_source());
         EXPECT_EQ(m.ids_data_source(), 7);
       }},
      {"event_time 0 is present", "0a 02 68 00", true,
       [](const EventInfoMsg& m) {
         ASSERT_EQ(m.event_info_size(), 1);
         // 68 is field 13 as a varint. An explicit zero must differ from a field that was not
         // sent, which the absent signature_id shows.
         EXPECT_TRUE(m.event_info(0).has_event_time());
         EXPECT_EQ(m.event_info(0).event_time(), 0u);
         EXPECT_FALSE(m.event_info(0).has_signature_id());
       }},
      {"invalid UTF-8 text is kept byte for byte", "0a 05 12 03 ff fe 41", true,
       [](const EventInfoMsg& m) {
         ASSERT_EQ(m.event_info_size(), 1);
         // The literal is split because "\xfeA" would read the A as a further hex digit.
         EXPECT_EQ(m.event_info(0).signature_name(), std::string("\xff\xfe"
                                                                 "A"));
       }},
      {"alerts in wire order, last value of a field wins", "0a 04 68 01 68 02 0a 02 68 03", true,
       [](const EventInfoMsg& m) {
         // Two 0a blocks append two alerts, while the repeated 68 inside the first block
         // overwrites 1 with 2.
         ASSERT_EQ(m.event_info_size(), 2);
         EXPECT_EQ(m.event_info(0).event_time(), 2u);
         EXPECT_EQ(m.event_info(1).event_time(), 3u);
       }},
      {"ipv4 and ipv6 both kept",
       "0a 16 1a 14 08 01 12 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", true,
       [](const EventInfoMsg& m) {
         // The outer length 0x16 is 22: two bytes of tag and length plus 20 of address, themselves
         // 2 for ipv4 and 18 for ipv6. Neither field clears the other.
         ASSERT_EQ(m.event_info_size(), 1);
         const IpAddressMsg& ip = m.event_info(0).source_ip_address();
         EXPECT_TRUE(ip.has_ipv4());
         EXPECT_EQ(ip.ipv4(), 1u);
         EXPECT_EQ(ip.ipv6(), Wire("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"));
       }},
      {"tn_uuid halves are little-endian fixed64",
       "12 12 09 ef cd ab 89 67 45 23 01 11 10 32 54 76 98 ba dc fe", true,
       [](const EventInfoMsg& m) {
         ASSERT_TRUE(m.has_tn_uuid());
         EXPECT_EQ(m.tn_uuid().left(), 0x0123456789abcdefu);
         EXPECT_EQ(m.tn_uuid().right(), 0xfedcba9876543210u);
       }},
      {"length missing", "0a", false, nullptr},
      {"truncated varint", "30 ff", false, nullptr},
      {"length runs past the end", "0a 05 68 00", false, nullptr},
      {"invalid wire type", "0f", false, nullptr},
      {"field number 0", "00", false, nullptr},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventInfoMsg msg;
    // Stops at the first row whose result differs, so that check never runs on a message that
    // failed to parse.
    ASSERT_EQ(msg.ParseFromString(Wire(c.hex)), c.ok);
    if (c.check) c.check(msg);
  }
}

}  // namespace
}  // namespace ids
