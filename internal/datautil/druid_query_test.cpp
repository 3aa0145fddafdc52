/*
 * Pins down the groupBy queries sent to Druid, character by character, along with their query ids
 * and debug logging. A query is built, written as compact JSON and compared with the full expected
 * text. The id holds a random UUID, so RandomPart first checks its form and WithoutUuid then puts
 * a fixed marker in its place. The exact comparison relies on ordered_json keeping members in the
 * order they were inserted. Further tests cover the uniqueness of the ids and the log level at
 * which the query text appears.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/datautil/druid_access.h"
#include "internal/utils/json_writer.h"
#include "testsupport/log_capture.h"

namespace ids::datautil {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

const TimePoint kEpoch{};
// Falls on a whole second, so that cases can add exact fractions to it.
const TimePoint kAlertTime = sys_days{2024y / 5 / 1} + 10h + 20min + 30s;

// Checks that `id` is `prefix`, "-" and a lower-case version 4 UUID; gives back the UUID.
std::string RandomPart(const std::string& id, const std::string& prefix) {
  // Static, so the pattern is compiled once for the many calls. The fixed 4 is the UUID version,
  // and [89ab] the variant digit.
  static const std::regex kUuidV4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // 36 is the length of a UUID with its four dashes, and the 1 is the dash after the prefix. An
  // empty prefix therefore gives 37 characters that begin with a dash.
  EXPECT_EQ(id.size(), prefix.size() + 1 + 36) << id;
  EXPECT_EQ(id.substr(0, prefix.size() + 1), prefix + "-");
  // substr throws when the position lies past the end; the minimum turns an id that is too short
  // into an empty UUID, which then fails the pattern check.
  std::string uuid = id.substr(std::min(id.size(), prefix.size() + 1));
  EXPECT_TRUE(std::regex_match(uuid, kUuidV4)) << uuid;
  return uuid;
}

// Replaces the first occurrence only. Text that does not hold the UUID comes back unchanged and so
// differs from the expected text.
std::string WithoutUuid(std::string text, const std::string& uuid) {
  const size_t at = text.find(uuid);
  if (at != std::string::npos) text.replace(at, uuid.size(), "<uuid>");
  return text;
}

// The compact text of `query` with the random part of its query id replaced by "<uuid>".
std::string CompactWithoutUuid(const nlohmann::ordered_json& query, const std::string& prefix) {
  Result<std::string> text = utils::MarshalJson(query, utils::JsonStyle::kCompact);
  EXPECT_TRUE(text.ok());
  // The UUID is taken from the query object and looked up in its serialized text, which also shows
  // that both carry the same id.
  return WithoutUuid(*text, RandomPart(query.at("context").at("queryId"), prefix));
}

// Shared by both query suites: `values` holds addresses in the one and compute ids in the other.
struct QueryCase {
  std::string name;
  TimePoint start;
  TimePoint end;
  std::vector<std::string> values;
  std::string want;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ComputesByIpsQueryTest : public ::testing::TestWithParam<QueryCase> {};

// The address list is expected twice in the text. The filter selects rows that hold a listed
// address, and the listFiltered dimension keeps the other addresses of such a multi-value row from
// forming groups of their own.
TEST_P(ComputesByIpsQueryTest, TextIsExact) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(CompactWithoutUuid(createComputesByIpsQuery("ids", c.start, c.end, c.values), "ids"),
            c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputesByIpsQueryTest,
    ::testing::Values(
        QueryCase{
            "WholeSecondsAndDuplicates",
            kEpoch,
            kAlertTime,
            {"10.0.0.5", "10.0.0.1", "10.0.0.5"},
            R"({"queryType":"groupBy","dataSource":{"type":"table","name":"vurn2druid_manager_realization_config"},"intervals":{"type":"intervals","intervals":["1970-01-01T00:00:00Z/2024-05-01T10:20:30Z"]},"context":{"queryId":"ids-<uuid>"},"dimensions":[{"type":"default","dimension":"mp_uuid"},{"type":"default","dimension":"site_id"},{"type":"default","dimension":"config_type"},{"type":"listFiltered","delegate":{"type":"default","dimension":"ip_addresses"},"values":["10.0.0.5","10.0.0.1","10.0.0.5"]}],"filter":{"type":"in","dimension":"ip_addresses","values":["10.0.0.5","10.0.0.1","10.0.0.5"]},"granularity":"all","aggregations":[{"type":"longMax","name":"latest_last_modified_time","fieldName":"latest_last_modified_time"}]})"},
        QueryCase{
            "FractionsAndEscapes",
            kAlertTime + 500ms,
            kAlertTime + 1s + 123456789ns,
            {"2001:db8::1", "a<b&c>"},
            R"({"queryType":"groupBy","dataSource":{"type":"table","name":"vurn2druid_manager_realization_config"},"intervals":{"type":"intervals","intervals":["2024-05-01T10:20:30.5Z/2024-05-01T10:20:31.123456789Z"]},"context":{"queryId":"ids-<uuid>"},"dimensions":[{"type":"default","dimension":"mp_uuid"},{"type":"default","dimension":"site_id"},{"type":"default","dimension":"config_type"},{"type":"listFiltered","delegate":{"type":"default","dimension":"ip_addresses"},"values":["2001:db8::1","a\u003cb\u0026c\u003e"]}],"filter":{"type":"in","dimension":"ip_addresses","values":["2001:db8::1","a\u003cb\u0026c\u003e"]},"granularity":"all","aggregations":[{"type":"longMax","name":"latest_last_modified_time","fieldName":"latest_last_modified_time"}]})"},
        QueryCase{"EmptyListLeavesValuesOut",
                  kEpoch + 1ns,
                  sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 120ms,
                  {},
                  R"({"queryType":"groupBy","dataSource":{"type":"table","name":"vurn2druid_manager_realization_config"},"intervals":{"type":"intervals","intervals":["1970-01-01T00:00:00.000000001Z/1999-12-31T23:59:59.12Z"]},"context":{"queryId":"ids-<uuid>"},"dimensions":[{"type":"default","dimension":"mp_uuid"},{"type":"default","dimension":"site_id"},{"type":"default","dimension":"config_type"},{"type":"listFiltered","delegate":{"type":"default","dimension":"ip_addresses"}}],"filter":{"type":"in","dimension":"ip_addresses"},"granularity":"all","aggregations":[{"type":"longMax","name":"latest_last_modified_time","fieldName":"latest_last_modified_time"}]})"}),
    [](const auto& p) { return p.param.name; });

class LatestTimestampsQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(LatestTimestampsQueryTest, TextIsExact) {
  const QueryCase& c = GetParam();
  // The values come before the times here, unlike in createComputesByIpsQuery, where they come
  // last.
  EXPECT_EQ(CompactWithoutUuid(
                createLatestTimestampsForComputeQuery("ids", c.values, c.start, c.end), "ids"),
            c.want);
}

// The compute is the only dimension, so longMax over the interval gives one newest time per
// compute. The empty id is passed on like the others. 10 us becomes .00001, and 999999999 ns is
// written in full without rounding up to the next second.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatestTimestampsQueryTest,
    ::testing::Values(
        QueryCase{
            "DuplicatesAndEmptyIdKept",
            kEpoch,
            kAlertTime,
            {"C1", "", "C1"},
            R"({"queryType":"groupBy","dataSource":{"type":"table","name":"vurn2druid_manager_realization_config"},"intervals":{"type":"intervals","intervals":["1970-01-01T00:00:00Z/2024-05-01T10:20:30Z"]},"context":{"queryId":"ids-<uuid>"},"dimensions":[{"type":"default","dimension":"mp_uuid"}],"filter":{"type":"in","dimension":"mp_uuid","values":["C1","","C1"]},"granularity":"all","aggregations":[{"type":"longMax","name":"latest_last_modified_time","fieldName":"latest_last_modified_time"}]})"},
        QueryCase{
            "Fractions",
            kAlertTime + 10us,
            kAlertTime + 999999999ns,
            {"c2"},
            R"({"queryType":"groupBy","dataSource":{"type":"table","name":"vurn2druid_manager_realization_config"},"intervals":{"type":"intervals","intervals":["2024-05-01T10:20:30.00001Z/2024-05-01T10:20:30.999999999Z"]},"context":{"queryId":"ids-<uuid>"},"dimensions":[{"type":"default","dimension":"mp_uuid"}],"filter":{"type":"in","dimension":"mp_uuid","values":["c2"]},"granularity":"all","aggregations":[{"type":"longMax","name":"latest_last_modified_time","fieldName":"latest_last_modified_time"}]})"}),
    [](const auto& p) { return p.param.name; });

TEST(QueryContextTest, FreshIdPerQueryBehindTheConfiguredPrefix) {
  // The empty prefix still leaves the dash in front of the UUID.
  for (const std::string prefix : {"ids", ""}) {
    SCOPED_TRACE(prefix);
    const nlohmann::ordered_json context = getQueryContext(prefix);
    ASSERT_EQ(context.size(), 1u);
    (void)RandomPart(context.at("queryId"), prefix);

    std::set<std::string> ids;
    // 100 rounds with two builders make 200 ids. Both builders share one set, so an id repeated
    // between them would lower the count just as one repeated within a builder would.
    for (int i = 0; i < 100; ++i) {
      ids.insert(
          createComputesByIpsQuery(prefix, kEpoch, kAlertTime, {"10.0.0.1"})["context"]["queryId"]
              .get<std::string>());
      ids.insert(createLatestTimestampsForComputeQuery(prefix, {"C1"}, kEpoch,
                                                       kAlertTime)["context"]["queryId"]
                     .get<std::string>());
    }
    EXPECT_EQ(ids.size(), 200u);
  }
}

TEST(QueryLogTest, IndentedQueryOnlyAtDebugLevel) {
  {
    // The inner block ends this capture before the one at INFO level starts.
    testsupport::LogCapture capture("DEBUG");
    // Kept, because its id is needed to mask the logged text; that the mask fits shows that the
    // logged query and the returned one are the same.
    const auto query =
        createLatestTimestampsForComputeQuery("ids", {"C1", "C2"}, kEpoch, kAlertTime);
    (void)createComputesByIpsQuery("ids", kEpoch, kAlertTime, {"10.0.0.5"});
    const std::vector<std::string> lines = capture.Messages("DEBUG");
    // Fatal, because both lines are indexed below. They arrive in call order, the
    // latest-timestamps query first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutUuid(lines[0], RandomPart(query["context"]["queryId"], "ids")),
              R"(createLatestTimestampsForComputeQuery:
 {
    "queryType": "groupBy",
    "dataSource": {
        "type": "table",
        "name": "vurn2druid_manager_realization_config"
    },
    "intervals": {
        "type": "intervals",
        "intervals": [
            "1970-01-01T00:00:00Z/2024-05-01T10:20:30Z"
        ]
    },
    "context": {
        "queryId": "ids-<uuid>"
    },
    "dimensions": [
        {
            "type": "default",
            "dimension": "mp_uuid"
        }
    ],
    "filter": {
        "type": "in",
        "dimension": "mp_uuid",
        "values": [
            "C1",
            "C2"
        ]
    },
    "granularity": "all",
    "aggregations": [
        {
            "type": "longMax",
            "name": "latest_last_modified_time",
            "fieldName": "latest_last_modified_time"
        }
    ]
})");
    // Only the opening is compared, as this query was discarded and its random id is unknown here.
    EXPECT_TRUE(lines[1].starts_with("createComputesByIpsQuery:\n {\n    \"queryType\": "))
        << lines[1];
  }
  testsupport::LogCapture capture("INFO");
  (void)createComputesByIpsQuery("ids", kEpoch, kAlertTime, {"10.0.0.5"});
  (void)createLatestTimestampsForComputeQuery("ids", {"C1"}, kEpoch, kAlertTime);
  // Looks at all captured entries, not just those of one level.
  EXPECT_TRUE(capture.Entries().empty());
}

}  // namespace
}  // namespace ids::datautil
