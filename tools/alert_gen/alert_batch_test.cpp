/*
 * Checks the parsers and the batch builder, mostly by turning their output back into text with the
 * rendering functions from utils. That way the tests also notice when the generator and that code
 * disagree on byte order or on the halves of a UUID. DemoOptions supplies a common set of options,
 * which single tests then alter. Time is the constant kNow and seeds are fixed, so runs repeat
 * exactly.
 */
#include "tools/alert_gen/alert_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/utils/render.h"

namespace ids::alertgen {
namespace {

using std::chrono::sys_seconds;

// A whole number of seconds, so any millisecond part seen in an alert comes from the builder.
constexpr sys_seconds kNow{std::chrono::seconds{1'714'000'000}};

// Renders a parsed pool as text, which keeps the expected values readable. A pool that fails to
// parse is reported and gives an empty list.
std::vector<std::string> PoolTexts(std::string_view pool_text) {
  auto pool = ParseIpPool(pool_text);
  EXPECT_TRUE(pool.ok()) << pool_text << ": " << (pool.ok() ? "" : pool.error().message);
  std::vector<std::string> texts;
  if (!pool.ok()) return texts;
  for (const auto& address : *pool) {
    IpAddressMsg msg;
    if (address.ipv4) {
      msg.set_ipv4(*address.ipv4);
    } else {
      msg.set_ipv6(address.ipv6);
    }
    texts.push_back(utils::IpToStr(&msg));
  }
  return texts;
}

TEST(ParseIpPool, ListsAndBlocks) {
  const struct {
    const char* pool_text;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", {"10.0.0.1"}},
      {" 10.0.0.1, 192.168.1.2,,", {"10.0.0.1", "192.168.1.2"}},
      {"10.0.0.0/30", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.9/30", {"10.0.0.9", "10.0.0.10"}},  // the block that holds the address
      {"10.0.0.6/31", {"10.0.0.6", "10.0.0.7"}},
      {"10.0.0.7/32", {"10.0.0.7"}},
      {"fd00:a::11,8.8.8.8", {"fd00:a::11", "8.8.8.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PoolTexts(c.pool_text), c.want) << c.pool_text;
  // A /16 is the largest block allowed: 65536 addresses less the network and broadcast ones.
  EXPECT_EQ(ParseIpPool("10.1.0.0/16")->size(), 65534u);
}

// The first two hold no items at all and fail as an empty pool. The lengths 15 and 33 lie just
// outside the accepted range on either side, and the IPv6 block fails because blocks are IPv4
// only.
TEST(ParseIpPool, RejectsBadItems) {
  for (const char* pool_text : {"", " , ", "10.0.0.256", "10.0.0.0/15", "10.0.0.0/33", "10.0.0.0/x",
                                "10.0.0.0/", "fd00::g", "fd00::/64", "host.example"}) {
    EXPECT_FALSE(ParseIpPool(pool_text).ok()) << pool_text;
  }
}

TEST(Uuid, ParsesAndFormatsAsTheServiceRendersIt) {
  for (const char* text :
       {"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13", "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff"}) {
    auto uuid = ParseUuid(text);
    ASSERT_TRUE(uuid.ok()) << text;
    EXPECT_EQ(FormatUuid(*uuid), text);
    UuidMsg msg;
    // Passes the two halves through the message, so a swap of left and right in either place would
    // show.
    msg.set_left(uuid->left);
    msg.set_right(uuid->right);
    EXPECT_EQ(utils::UuidToStr(&msg).value(), text);
  }
  // Upper-case input gives the same value, though formatting writes lower case.
  EXPECT_EQ(ParseUuid("3C1F0B62-8D7E-4A5B-9F21-6E0D4C7A9B13").value(),
            ParseUuid("3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13").value());
  // These cover a wrong length, a dash one place too late in text of the right length, and a last
  // character that is not a hex digit.
  for (const char* bad :
       {"", "3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b1", "3c1f0b628-d7e-4a5b-9f21-6e0d4c7a9b13",
        "3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b1g", "random"}) {
    EXPECT_FALSE(ParseUuid(bad).ok()) << bad;
  }
}

// The pool holds nine distinct addresses, as the /29 adds six hosts to the three single ones. The
// node id is left unset, so the builder draws one from its seed.
BatchOptions DemoOptions() {
  BatchOptions options;
  options.ips = ParseIpPool("10.1.0.11,10.2.0.0/29,fd00:a::11,203.0.113.7").value();
  options.sites = {ParseUuid("3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13").value(),
                   ParseUuid("a7e24d90-1b3c-4f68-8e57-0c9d2b6f4e81").value()};
  options.source = DataSource::kEdge;
  options.alerts_per_batch = 5;
  return options;
}

// Makes a new builder on each call, so two calls with one seed both start from the same state.
std::vector<std::string> Values(uint64_t seed, int batches) {
  auto builder = BatchBuilder::Create(DemoOptions(), seed);
  EXPECT_TRUE(builder.ok());
  std::vector<std::string> values;
  for (int i = 0; i < batches; ++i) values.push_back(builder->Next(kNow).SerializeAsString());
  return values;
}

TEST(BatchBuilder, SameSeedSameBytes) {
  const auto first = Values(42, 4);
  EXPECT_EQ(first, Values(42, 4));
  EXPECT_NE(first, Values(43, 4));
  // Batches of one run differ from each other too.
  EXPECT_NE(first[0], first[1]);
}

// Both builders draw their node id in the constructor, so it can be compared before any batch is
// made. The loop then checks that the id stays the same from batch to batch while the sequence
// number counts 0, 1, 2.
TEST(BatchBuilder, RandomTransportNodeIsFixedPerSeed) {
  BatchOptions options = DemoOptions();
  auto a = BatchBuilder::Create(options, 7);
  auto b = BatchBuilder::Create(options, 7);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->TransportNode(), b->TransportNode());
  const std::string tn = FormatUuid(a->TransportNode());
  for (int i = 0; i < 3; ++i) {
    const EventInfoMsg msg = a->Next(kNow);
    EXPECT_EQ(utils::UuidToStr(&msg.tn_uuid()).value(), tn);
    EXPECT_EQ(msg.node_hdr().seq(), static_cast<uint32_t>(i));
  }
}

// One set of options and what must come out. source_number is the expected protobuf enum number,
// written out so that a wrong mapping in the builder is caught; it is not read when has_source is
// false.
struct RoundTripCase {
  const char* name;
  bool with_sites;
  DataSource source;
  bool millis;
  int64_t offset;
  bool has_source;
  int32_t source_number;
};

class BatchRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(BatchRoundTrip, DecodesToWhatWasAskedFor) {
  const RoundTripCase& c = GetParam();
  BatchOptions options = DemoOptions();
  // Copied before the options may be cleared, for the membership check below.
  const auto sites = options.sites;
  if (!c.with_sites) options.sites.clear();
  options.tn = ParseUuid("0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11").value();
  options.source = c.source;
  options.millis = c.millis;
  options.time_offset_seconds = c.offset;
  // Must list the same addresses as DemoOptions, or the membership checks below fail.
  const auto pool = PoolTexts("10.1.0.11,10.2.0.0/29,fd00:a::11,203.0.113.7");
  auto builder = BatchBuilder::Create(options, 1);
  ASSERT_TRUE(builder.ok());

  for (int round = 0; round < 3; ++round) {
    EventInfoMsg msg;
    // Goes through the serialised bytes, so it checks what a consumer would decode rather than the
    // object in memory.
    ASSERT_TRUE(msg.ParseFromString(builder->Next(kNow).SerializeAsString()));
    EXPECT_EQ(utils::UuidToStr(&msg.tn_uuid()).value(), "0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11");
    ASSERT_EQ(msg.has_site_uuid(), c.with_sites);
    if (c.with_sites) {
      const Uuid site{msg.site_uuid().left(), msg.site_uuid().right()};
      EXPECT_NE(std::find(sites.begin(), sites.end(), site), sites.end());
    }
    ASSERT_EQ(msg.has_ids_data_source(), c.has_source);
    if (c.has_source) {
      EXPECT_EQ(msg.ids_data_source(), c.source_number);
    }
    ASSERT_EQ(msg.event_info_size(), 5);
    for (const EventInfo& alert : msg.event_info()) {
      const std::string src = utils::IpToStr(&alert.source_ip_address());
      const std::string dst = utils::IpToStr(&alert.destination_ip_address());
      EXPECT_NE(std::find(pool.begin(), pool.end(), src), pool.end()) << src;
      EXPECT_NE(std::find(pool.begin(), pool.end(), dst), pool.end()) << dst;
      // Holds because the pool has more than one address and no duplicates; FillAlert separates
      // the ends by index, not by value.
      EXPECT_NE(src, dst);
      const int64_t want_seconds = kNow.time_since_epoch().count() + c.offset;
      ASSERT_TRUE(alert.has_event_time());
      if (c.millis) {
        // The division drops the random part of 0 to 999 ms. With an offset of 3600, 1714003600123
        // would come back as 1714003600.
        EXPECT_EQ(static_cast<int64_t>(alert.event_time() / 1000), want_seconds);
      } else {
        EXPECT_EQ(static_cast<int64_t>(alert.event_time()), want_seconds);
      }
      // Enough for this pool, whose one public address is 203.0.113.7. A pool with other private
      // ranges would need more prefixes here.
      const bool src_private = src.starts_with("10.") || src.starts_with("fd00");
      EXPECT_EQ(alert.source_ip_mask(),
                src_private ? EventInfo::IP_MASK_PRIVATE : EventInfo::IP_MASK_PUBLIC);
      ASSERT_GE(alert.metadata_size(), 1);
      EXPECT_EQ(alert.metadata(0).key(), "detector_id");
      EXPECT_TRUE(ParseUuid(alert.vm_uuid()).ok());
    }
  }
}

// The cases mix both time units, a positive, a negative and a zero offset, and batches with and
// without a site and a source. The names become test names and so must be unique.
INSTANTIATE_TEST_SUITE_P(
    Options, BatchRoundTrip,
    testing::Values(
        RoundTripCase{"edge_seconds", true, DataSource::kEdge, false, 0, true, 2},
        RoundTripCase{"distributed_millis_future", true, DataSource::kDistributed, true, 3600, true,
                      1},
        RoundTripCase{"sensor_no_site", false, DataSource::kSensor, false, -60, true, 3},
        RoundTripCase{"no_source_no_site", false, DataSource::kNone, true, 0, false, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A block pool reaches the whole block evenly, so that a benchmark on it keeps missing the cache.
TEST(BatchBuilder, BlockPoolSpreadsOverTheWholeBlock) {
  BatchOptions options = DemoOptions();
  options.ips = ParseIpPool("10.0.0.0/16").value();
  // Two addresses per alert, 20 alerts and 100 batches make the 4000 draws that the limits below
  // rest on.
  options.alerts_per_batch = 20;
  auto builder = BatchBuilder::Create(options, 1);
  ASSERT_TRUE(builder.ok());
  std::set<std::string> seen;
  int draws = 0;
  int upper_half = 0;
  for (int i = 0; i < 100; ++i) {
    const EventInfoMsg msg = builder->Next(kNow);
    for (const EventInfo& alert : msg.event_info()) {
      for (const IpAddressMsg* ip : {&alert.source_ip_address(), &alert.destination_ip_address()}) {
        ASSERT_TRUE(ip->has_ipv4());
        EXPECT_EQ(ip->ipv4() >> 16, 0x0A00u) << utils::IpToStr(ip);
        EXPECT_NE(ip->ipv4(), 0x0A000000u);  // network and broadcast are not hosts
        EXPECT_NE(ip->ipv4(), 0x0A00FFFFu);
        seen.insert(utils::IpToStr(ip));
        // Bit 15 splits the /16 into 10.0.0.x to 10.0.127.x and 10.0.128.x to 10.0.255.x; the
        // comparison adds 0 or 1.
        upper_half += (ip->ipv4() & 0x8000) != 0;
        ++draws;
      }
    }
  }
  // 4000 draws from 65534 addresses repeat about 120 of them by chance; a narrow or skewed draw
  // would repeat far more, or favour one half.
  EXPECT_GT(seen.size(), 3700u);
  // With 4000 draws the upper half must get between 1600 and 2400. Chance stays far inside that,
  // and the fixed seed makes the result repeatable.
  EXPECT_GT(upper_half, draws * 4 / 10);
  EXPECT_LT(upper_half, draws * 6 / 10);
}

TEST(BatchBuilder, EmptyPoolIsRefused) {
  BatchOptions options = DemoOptions();
  options.ips.clear();
  EXPECT_FALSE(BatchBuilder::Create(options, 1).ok());
}

TEST(MalformedValue, NoneDecodes) {
  // Eight steps go twice through the cycle of four, so the wrap-around is covered too.
  for (size_t i = 0; i < 8; ++i) {
    EventInfoMsg msg;
    EXPECT_FALSE(msg.ParseFromString(MalformedValue(i))) << i;
  }
}

}  // namespace
}  // namespace ids::alertgen
