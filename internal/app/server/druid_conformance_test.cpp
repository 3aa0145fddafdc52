// The inventory lookup against a real Apache Druid and against our stand-in, side by side: the
// service's own queries and answer handling must give the same owners from both, and the owners
// the table expects. The raw answers are compared too, so that the stand-in stays held to Druid.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/app/server/record_converter.h"
#include "internal/datautil/druid_access.h"
#include "testsupport/druid_cluster.h"
#include "testsupport/druid_standin.h"
#include "testsupport/test_certs.h"

namespace ids::server {
namespace {

using namespace std::chrono;  // NOLINT(build/namespaces): dates of the table
using testsupport::InventoryRow;

struct Owner {
  std::string mp_uuid;
  std::string site;
  std::string type;
  bool operator==(const Owner&) const = default;
};
void PrintTo(const Owner& o, std::ostream* os) {
  *os << "{" << o.mp_uuid << ", " << o.site << ", " << o.type << "}";
}

Owner Fallback(const std::string& ip) { return {"IP-" + ip, "UNKNOWN", "VM"}; }

struct Case {
  const char* name;
  std::vector<std::string> ips;  // asked in this order, duplicates kept
  std::string site;              // the batch's site
  sys_seconds end;               // the alert time that ends the interval
  std::vector<Owner> want;       // the owner of each asked address
};

constexpr sys_days kMay1 = year{2024} / 5 / 1;
constexpr sys_days kApr5 = year{2024} / 4 / 5;
constexpr sys_days kApr20 = year{2024} / 4 / 20;

// One inventory for every case; each case has addresses and computes of its own.
const std::vector<InventoryRow> kRows = {
    // one owner
    {"2024-04-01T00:00:00Z", "c-one", "site-s", "VM", {"10.10.0.1"}, 100},
    // several owners of one address: the newest modification wins
    {"2024-04-01T00:00:00Z", "c-old", "site-s", "VM", {"10.10.1.1"}, 100},
    {"2024-04-02T00:00:00Z", "c-new", "site-s", "CONTAINER", {"10.10.1.1"}, 200},
    // equal modification times: the first row of the answer (ordered by compute) stays
    {"2024-04-02T00:00:00Z", "c-eq-b", "site-s", "VM", {"10.10.1.2"}, 200},
    {"2024-04-02T00:00:00Z", "c-eq-a", "site-s", "VM", {"10.10.1.2"}, 200},
    // an owner of another site only
    {"2024-04-01T00:00:00Z", "c-t", "site-t", "BAREMETAL", {"10.10.2.1"}, 100},
    // a stale row: the compute's newest state no longer has 10.10.3.1
    {"2024-04-01T00:00:00Z", "c-stale", "site-s", "VM", {"10.10.3.1", "10.10.3.2"}, 100},
    {"2024-04-10T00:00:00Z", "c-stale", "site-s", "VM", {"10.10.3.2"}, 300},
    // equal addresses on both sides
    {"2024-04-01T00:00:00Z", "c-dup", "site-s", "VM", {"10.10.4.1"}, 100},
    // a multi-value row with asked and unasked addresses
    {"2024-04-01T00:00:00Z",
     "c-multi",
     "site-s",
     "VM",
     {"10.10.5.1", "10.10.5.2", "10.10.5.3"},
     100},
    // a row on the interval's end is outside it; an older one inside stays
    {"2024-04-01T00:00:00Z", "c-early", "site-s", "VM", {"10.10.6.1"}, 100},
    {"2024-04-20T00:00:00Z", "c-late", "site-s", "VM", {"10.10.6.1"}, 500},
    // one address in three sites
    {"2024-04-01T00:00:00Z", "c-3s", "site-s", "VM", {"10.10.7.1"}, 100},
    {"2024-04-01T00:00:00Z", "c-3t", "site-t", "VM", {"10.10.7.1"}, 100},
    {"2024-04-01T00:00:00Z", "c-3u", "site-u", "VM", {"10.10.7.1"}, 100},
    // IPv6
    {"2024-04-01T00:00:00Z", "c-v6", "site-s", "VM", {"fd00:10::1"}, 100},
};

const Case kCases[] = {
    {"OneOwner", {"10.10.0.1"}, "site-s", kMay1, {{"c-one", "site-s", "VM"}}},
    {"NewestOwnerWins", {"10.10.1.1"}, "site-s", kMay1, {{"c-new", "site-s", "CONTAINER"}}},
    {"EqualTimesKeepTheFirstRow", {"10.10.1.2"}, "site-s", kMay1, {{"c-eq-a", "site-s", "VM"}}},
    {"OwnerOfAnotherSite", {"10.10.2.1"}, "site-s", kMay1, {{"c-t", "site-t", "BAREMETAL"}}},
    {"StaleRowIsRemoved",
     {"10.10.3.1", "10.10.3.2"},
     "site-s",
     kMay1,
     {Fallback("10.10.3.1"), {"c-stale", "site-s", "VM"}}},
    {"StaleRowBeforeTheNewerState", {"10.10.3.1"}, "site-s", kApr5, {{"c-stale", "site-s", "VM"}}},
    {"SameAddressOnBothSides",
     {"10.10.4.1", "10.10.4.1"},
     "site-s",
     kMay1,
     {{"c-dup", "site-s", "VM"}, {"c-dup", "site-s", "VM"}}},
    {"AddressNobodyOwns", {"203.0.113.7"}, "site-s", kMay1, {Fallback("203.0.113.7")}},
    {"MultiValueRowAskedForOneValue",
     {"10.10.5.2", "203.0.113.8"},
     "site-s",
     kMay1,
     {{"c-multi", "site-s", "VM"}, Fallback("203.0.113.8")}},
    {"RowOnTheIntervalEndIsOutside",
     {"10.10.6.1"},
     "site-s",
     kApr20,
     {{"c-early", "site-s", "VM"}}},
    {"RowAfterTheEndCountsLater", {"10.10.6.1"}, "site-s", kMay1, {{"c-late", "site-s", "VM"}}},
    {"ThreeSitesTheBatchSiteWins", {"10.10.7.1"}, "site-u", kMay1, {{"c-3u", "site-u", "VM"}}},
    {"Ipv6Address", {"fd00:10::1"}, "site-s", kMay1, {{"c-v6", "site-s", "VM"}}},
    {"RowsBeforeTheInventoryStarts",
     {"10.10.0.1"},
     "site-s",
     sys_days{year{2024} / 3 / 1},
     {Fallback("10.10.0.1")}},
};

// One POST of a query text; the status and the body.
struct Answer {
  long status = 0;
  std::string body;
};

Answer Post(const std::string& url, const std::string& ca, const std::string& query) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Answer answer;
  const std::string target = url + "/druid/v2";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, query.c_str());
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  return answer;
}

// A groupBy answer with its rows in a fixed order; Druid's key order inside "event" is arbitrary
// and parsing drops it. Anything else (an error answer) stays as it is.
nlohmann::json Normalized(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return doc;
  std::vector<std::string> rows;
  for (const auto& row : doc) rows.push_back(row.dump());
  std::sort(rows.begin(), rows.end());
  auto out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(nlohmann::json::parse(row));
  return out;
}

// Both backends answer a query alike: the same status, the same rows, or the same kind of error.
void ExpectSameAnswer(const Answer& real, const Answer& ours, const std::string& query) {
  EXPECT_EQ(ours.status, real.status)
      << query << "\nDruid: " << real.body << "\nours: " << ours.body;
  if (real.status == 200) {
    EXPECT_EQ(Normalized(ours.body), Normalized(real.body)) << query;
  } else {
    EXPECT_EQ(Normalized(ours.body).value("error", ""), Normalized(real.body).value("error", ""))
        << query;
  }
}

struct Backend {
  std::string name;
  std::string url;
  std::string ca;
  std::unique_ptr<datautil::DBAccessInterface> access;
};

// Both backends, loaded with the table's inventory (Druid skips a load it already serves).
class DruidBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& cluster = testsupport::DruidCluster::Ensure();
    ASSERT_TRUE(cluster.ok()) << cluster.error().message;
    ASSERT_TRUE(cluster->Load(kRows).ok());
    const auto& certs = testsupport::GeneratedCerts();
    auto standin = testsupport::DruidStandin::Start(
        kRows, testsupport::ServerTls{certs.server_cert, certs.server_key, ""});
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    standin_ = std::move(standin).value();
    auto backends = std::make_unique<std::vector<Backend>>();
    backends->push_back({"druid", cluster->url, cluster->ca, nullptr});
    backends->push_back({"stand-in", standin_->BaseUrl(), certs.ca, nullptr});
    for (Backend& b : *backends) {
      auto access = datautil::NewDruidAccess(
          b.url, "", b.ca,
          {.queryContextId = "conformance", .wait = [](std::chrono::milliseconds) {}});
      ASSERT_TRUE(access.ok()) << access.error().message;
      b.access = std::move(access).value();
    }
    backends_ = backends.release();
  }
  static void TearDownTestSuite() {
    delete backends_;
    backends_ = nullptr;
    standin_.reset();
  }

  static std::vector<Owner> Owners(datautil::DBAccessInterface& access, const Case& c) {
    const auto map = access.GetAllComputesByIps(TimePoint{}, TimePoint{c.end}, c.ips);
    std::vector<Owner> owners;
    for (const auto& ip : c.ips) {
      auto info = computeIpMapping(map, ip, c.site);
      if (info == nullptr) info = getDefaultComputeInfo(ip);
      owners.push_back({info->MpUuid, info->SiteId, info->ComputeType});
    }
    return owners;
  }

  static Backend& Real() { return (*backends_)[0]; }
  static Backend& Ours() { return (*backends_)[1]; }

  static inline std::unique_ptr<testsupport::DruidStandin> standin_;
  static inline std::vector<Backend>* backends_ = nullptr;
};

class DruidConformanceTest : public DruidBackends, public ::testing::WithParamInterface<Case> {};

TEST_P(DruidConformanceTest, SameOwnersAndAnswersFromBothBackends) {
  ASSERT_NE(backends_, nullptr);
  const Case& c = GetParam();
  for (Backend& b : *backends_) {
    EXPECT_EQ(Owners(*b.access, c), c.want) << b.name;
  }
  // The raw answers of both queries, as the service sends them.
  const auto by_ips =
      datautil::createComputesByIpsQuery("raw", TimePoint{}, TimePoint{c.end}, c.ips).dump();
  const auto real = Post(Real().url, Real().ca, by_ips);
  EXPECT_EQ(real.status, 200) << real.body;
  ExpectSameAnswer(real, Post(Ours().url, Ours().ca, by_ips), by_ips);

  std::vector<std::string> computes;
  for (const auto& row : Normalized(real.body)) {
    computes.push_back(row["event"]["mp_uuid"].get<std::string>());
  }
  if (computes.empty()) return;  // the service asks no second query then
  const auto latest = datautil::createLatestTimestampsForComputeQuery("raw", computes, TimePoint{},
                                                                      TimePoint{c.end})
                          .dump();
  ExpectSameAnswer(Post(Real().url, Real().ca, latest), Post(Ours().url, Ours().ca, latest),
                   latest);
}

INSTANTIATE_TEST_SUITE_P(Inventory, DruidConformanceTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The service never asks with an empty list, but if it did: Druid cannot build an "in" filter or a
// list-filtered dimension without values (HTTP 500), nor a list-filtered one with an empty list,
// while an "in" filter with an empty list matches nothing. The stand-in must agree, and the
// service must come out with no owners and no retries.
TEST_F(DruidBackends, EmptyListsAnswerAsDruidDoes) {
  ASSERT_NE(backends_, nullptr);
  auto by_ips = datautil::createComputesByIpsQuery("raw", TimePoint{}, TimePoint{kMay1}, {});
  auto latest =
      datautil::createLatestTimestampsForComputeQuery("raw", {}, TimePoint{}, TimePoint{kMay1});
  auto in_filter_empty = latest;
  in_filter_empty["filter"]["values"] = nlohmann::json::array();
  auto list_filter_empty = by_ips;
  list_filter_empty["dimensions"][3]["values"] = nlohmann::json::array();
  list_filter_empty["filter"]["values"] = {"10.10.0.1"};
  const struct {
    nlohmann::ordered_json query;
    long status;
  } queries[] = {{by_ips, 500}, {latest, 500}, {in_filter_empty, 200}, {list_filter_empty, 500}};
  for (const auto& q : queries) {
    const std::string text = q.query.dump();
    const auto real = Post(Real().url, Real().ca, text);
    EXPECT_EQ(real.status, q.status) << text << "\n" << real.body;
    ExpectSameAnswer(real, Post(Ours().url, Ours().ca, text), text);
  }

  for (Backend& b : *backends_) {
    EXPECT_TRUE(b.access->GetAllComputesByIps(TimePoint{}, TimePoint{kMay1}, {}).empty()) << b.name;
    EXPECT_TRUE(b.access->GetLatestTimestampsForCompute({}, TimePoint{}, TimePoint{kMay1}).empty())
        << b.name;
  }
}

}  // namespace
}  // namespace ids::server
