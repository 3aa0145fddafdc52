// Enrichment end to end over HTTPS: the real Druid access against the Druid stand-in, with the
// shared cache in front.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ids_event.pb.h"
#include "internal/app/server/ip_enrichment.h"
#include "internal/datautil/druid_access.h"
#include "testsupport/druid_standin.h"
#include "testsupport/test_certs.h"

namespace ids::server {
namespace {

void SetIp(IpAddressMsg* msg, const char* text) {
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, text, &addr), 1);
  msg->set_ipv4(ntohl(addr.s_addr));
}

TEST(EnrichmentOverDruidTest, OwnersComeFromTheNewestInventoryAndTheCache) {
  const auto& certs = testsupport::GeneratedCerts();
  // vm-x had 10.1.0.99 in an older state only: that row must not make it the owner.
  const std::vector<testsupport::InventoryRow> rows = {
      {"2024-05-01T10:00:00Z", "vm-a", "site-1", "VirtualMachine", {"10.0.0.5", "10.0.0.6"}, 200},
      {"2024-05-01T09:00:00Z", "vm-x", "site-1", "VirtualMachine", {"10.1.0.99"}, 100},
      {"2024-05-01T11:00:00Z", "vm-x", "site-1", "VirtualMachine", {"10.1.0.50"}, 300},
  };
  auto standin = testsupport::DruidStandin::Start(
      rows, testsupport::ServerTls{certs.server_cert, certs.server_key, ""});
  ASSERT_TRUE(standin.ok()) << standin.error().message;
  auto access = datautil::NewDruidAccess((*standin)->BaseUrl(), "", certs.ca,
                                         {.wait = [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(access.ok()) << access.error().message;

  ttlcache::IpComputeTTLCache cache(100, 3600);
  IpEnrichment enrichment(**access, &cache, nullptr);

  EventInfoMsg batch;
  batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  EventInfo* event = batch.add_event_info();
  SetIp(event->mutable_source_ip_address(), "10.0.0.5");
  SetIp(event->mutable_destination_ip_address(), "10.1.0.99");
  const TimePoint end{std::chrono::seconds(1714600000)};  // 2024-05-01T21:46:40Z
  const std::string bytes = batch.SerializeAsString();
  wire::Batch decoded;
  ASSERT_TRUE(wire::DecodeBatch(bytes, decoded));

  for (int round = 0; round < 2; ++round) {
    IdsJsonEvent record;
    enrichment.enrichIpInfo(decoded[0], decoded, record, TimePoint{}, "site-1", end);
    EXPECT_EQ(*record.sourceOwner, (models::ComputeInfo{"vm-a", "site-1", "VirtualMachine"}));
    EXPECT_EQ(*record.destinationOwner, (models::ComputeInfo{"IP-10.1.0.99", "UNKNOWN", "VM"}));
    EXPECT_TRUE(record.sourceIsPrivate);
    EXPECT_FALSE(record.destinationIsPrivate);
  }
  // Round one: both addresses, then the newest times of vm-a and vm-x. Round two: vm-a's address
  // comes from the cache; the fallback owner belongs to no site and is asked for again.
  const auto queries = (*standin)->Queries();
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_NE(queries[0].body.find(R"("values":["10.0.0.5","10.1.0.99"])"), std::string::npos);
  EXPECT_NE(queries[1].body.find(R"("dimension":"mp_uuid","values":)"), std::string::npos);
  EXPECT_NE(queries[2].body.find(R"("values":["10.1.0.99"])"), std::string::npos);
}

}  // namespace
}  // namespace ids::server
