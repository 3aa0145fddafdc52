/*
 * Feeds literal Druid answer bodies to the two answer parsers and compares the maps, the follow-up
 * query and the logged errors. An address case goes through processComputesByIpsQueryJsonResult
 * with a FakeInventory, which hands out a fixed timestamp table and records its calls for the
 * checks that follow. The latest-timestamps cases need no such fake, because that parser takes
 * only text. Log capture must begin before the parser runs, since the errors are read from it
 * afterwards. Two row-level helpers are also called directly on hand-built rows, without any JSON.
 */
#include "internal/datautil/druid_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/log_capture.h"

namespace ids::datautil {

// gtest finds this overload by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stand outside of it. A failed map comparison then shows the fields
// of the rows.
void PrintTo(const IpComputeEventResult& r, std::ostream* os) {
  *os << "{" << r.ConfigType << " " << r.IpAddress << " " << r.LatestLastModifiedTime << " "
      << r.MpUuid << " " << r.SiteId << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Start and end differ, so a mix-up of the two on their way into the second query shows up in the
// comparison of the recorded call.
const TimePoint kStart{};
const TimePoint kEnd = std::chrono::sys_days{2024y / 5 / 1} + 10h;

// Answers the second query from a fixed table and records what it was asked.
class FakeInventory : public DBAccessInterface {
 public:
  struct Call {
    std::vector<std::string> mpUuids;
    TimePoint start;
    TimePoint end;
  };

  explicit FakeInventory(ComputeTimestamps timestamps) : timestamps_(std::move(timestamps)) {}

  // The handler starts with the address answer already in hand. ADD_FAILURE marks the test as
  // failed without leaving the function, so an empty map still goes back and the remaining checks
  // run.
  IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                       const std::vector<std::string>&) override {
    ADD_FAILURE() << "the answer handling must not start another address query";
    return {};
  }
  ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& mpUuids,
                                                  TimePoint start, TimePoint end) override {
    // Recorded before the table is returned, so a query that yields nothing counts as asked too.
    // The ids are copied and stay valid after the caller's vector is gone.
    calls.push_back({mpUuids, start, end});
    return timestamps_;
  }

  std::vector<Call> calls;

 private:
  ComputeTimestamps timestamps_;
};

// Callers write address, site, compute, time, while the braces follow the member order type,
// address, time, compute, site. Four of these are strings, so a swap would compile and only show
// as wrong data.
IpComputeEventResult Row(std::string ip, std::string site, std::string mp, uint64_t time,
                         std::string type = "VM") {
  return {std::move(type), std::move(ip), time, std::move(mp), std::move(site)};
}

// A groupBy answer as Druid writes it.
std::string Answer(const std::vector<IpComputeEventResult>& rows) {
  // An explicit array makes zero rows serialize as [] and not as null.
  nlohmann::json answer = nlohmann::json::array();
  for (const IpComputeEventResult& r : rows) {
    // The inner pairs begin with a string, which is what makes nlohmann::json build objects here
    // instead of nested arrays. The time goes in as an unsigned 64-bit number, so UINT64_MAX is
    // written as 18446744073709551615 and not as -1.
    answer.push_back({{"version", "v1"},
                      {"timestamp", "1970-01-01T00:00:00.000Z"},
                      {"event",
                       {{"config_type", r.ConfigType},
                        {"ip_addresses", r.IpAddress},
                        {"latest_last_modified_time", r.LatestLastModifiedTime},
                        {"mp_uuid", r.MpUuid},
                        {"site_id", r.SiteId}}}});
  }
  return answer.dump();
}

struct AnswerCase {
  std::string name;
  std::string answer;
  ComputeTimestamps timestamps;  // what the second query gives (empty: it failed)
  IpComputeSiteMap want;
  // Computes sent in the second query; none: no second query.
  std::optional<std::vector<std::string>> wantSecondQuery;
  std::string wantError = "";  // part of the logged error; empty: nothing logged
};

// Keeps gtest from printing the whole case, answer text and maps included, as the parameter of a
// failed test.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ComputesByIpsAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ComputesByIpsAnswerTest, Handling) {
  const AnswerCase& c = GetParam();
  testsupport::LogCapture capture("INFO");
  FakeInventory db(c.timestamps);
  EXPECT_EQ(processComputesByIpsQueryJsonResult(db, c.answer, kStart, kEnd), c.want);
  if (c.wantSecondQuery.has_value()) {
    // Fatal, because the next lines index calls[0]. The ids are then compared as a sequence, so
    // order and duplicates count.
    ASSERT_EQ(db.calls.size(), 1u);
    EXPECT_EQ(db.calls[0].mpUuids, *c.wantSecondQuery);
    EXPECT_EQ(db.calls[0].start, kStart);
    EXPECT_EQ(db.calls[0].end, kEnd);
  } else {
    EXPECT_THAT(db.calls, IsEmpty());
  }
  const std::vector<std::string> errors = capture.Messages("ERROR");
  // A misfit anywhere rejects the whole answer. In NegativeTime the second row is well formed with
  // time 1, yet the map is empty, no second query goes out and one error names row 0.
  if (c.wantError.empty()) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Druid result parsing failed, "));
    EXPECT_THAT(errors[0], HasSubstr(c.wantError));
  }
}

// Read as a signed number this would be -1 and lose against a time of 1, so it tells unsigned
// comparison from signed.
const uint64_t kMaxTime = UINT64_MAX;

// The newest row is picked before the staleness check. In
// RemovedNewestRowIsNotReplacedByAnOlderOne 200 (C2) beats 100 (C1) at S1; C2's newest time is
// 300, so 200 is removed, and the 100 row is already gone, which leaves an empty inner map. A row
// equal to its compute's time stays, as 300 does for C. With no timestamps the limit is 0 and
// nothing unsigned lies below it, so all picked rows survive. A whole number written as 100.0 is
// accepted, 1.5 is not. The NUL byte is appended as a std::string because a plain literal would
// end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputesByIpsAnswerTest,
    ::testing::Values(
        AnswerCase{"NewestRowPerSite",
                   Answer({Row("10.0.0.5", "S1", "C1", 100), Row("10.0.0.5", "S1", "C2", 200)}),
                   {},
                   {{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C2", 200)}}}},
                   std::vector<std::string>{"C1", "C2"}},
        AnswerCase{"EqualTimesKeepTheFirstRow",
                   Answer({Row("10.0.0.5", "S1", "C1", 200), Row("10.0.0.5", "S1", "C2", 200)}),
                   {},
                   {{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C1", 200)}}}},
                   std::vector<std::string>{"C1", "C2"}},
        AnswerCase{"TimesCompareUnsigned",
                   Answer({Row("10.0.0.5", "S1", "C1", kMaxTime), Row("10.0.0.5", "S1", "C2", 1)}),
                   {{"C1", kMaxTime}},
                   {{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C1", kMaxTime)}}}},
                   std::vector<std::string>{"C1", "C2"}},
        AnswerCase{"EverySiteKeepsOneRow",
                   Answer({Row("10.0.0.5", "S1", "C1", 1), Row("10.0.0.5", "S2", "C2", 2),
                           Row("10.0.0.5", "S3", "C3", 3), Row("10.0.0.6", "S1", "C1", 1)}),
                   {{"C1", 1}, {"C2", 2}, {"C3", 3}},
                   {{"10.0.0.5",
                     {{"S1", Row("10.0.0.5", "S1", "C1", 1)},
                      {"S2", Row("10.0.0.5", "S2", "C2", 2)},
                      {"S3", Row("10.0.0.5", "S3", "C3", 3)}}},
                    {"10.0.0.6", {{"S1", Row("10.0.0.6", "S1", "C1", 1)}}}},
                   std::vector<std::string>{"C1", "C2", "C3", "C1"}},
        AnswerCase{"StaleRowRemovedAndEmptyInnerMapStays",
                   Answer({Row("10.0.0.5", "S1", "C", 100), Row("10.0.0.6", "S1", "C", 300),
                           Row("10.0.0.7", "S1", "D", 50)}),
                   {{"C", 300}, {"D", 50}},
                   {{"10.0.0.5", {}},
                    {"10.0.0.6", {{"S1", Row("10.0.0.6", "S1", "C", 300)}}},
                    {"10.0.0.7", {{"S1", Row("10.0.0.7", "S1", "D", 50)}}}},
                   std::vector<std::string>{"C", "C", "D"}},
        AnswerCase{"RemovedNewestRowIsNotReplacedByAnOlderOne",
                   Answer({Row("10.0.0.5", "S1", "C1", 100), Row("10.0.0.5", "S1", "C2", 200)}),
                   {{"C1", 100}, {"C2", 300}},
                   {{"10.0.0.5", {}}},
                   std::vector<std::string>{"C1", "C2"}},
        AnswerCase{"SecondQueryFailedKeepsEveryNewestRow",
                   Answer({Row("10.0.0.5", "S1", "C1", 100), Row("10.0.0.5", "S1", "C2", 50),
                           Row("10.0.0.6", "S2", "C1", 100)}),
                   {},
                   {{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C1", 100)}}},
                    {"10.0.0.6", {{"S2", Row("10.0.0.6", "S2", "C1", 100)}}}},
                   std::vector<std::string>{"C1", "C2", "C1"}},
        AnswerCase{"MissingMembersStayEmptyAndOthersAreIgnored",
                   R"([{"event":{"ip_addresses":"10.0.0.5","mp_uuid":"C1","extra":[1,2]},
                        "extra":true},
                       {"version":null,"event":{"ip_addresses":"10.0.0.6","site_id":null,
                        "latest_last_modified_time":100.0,"mp_uuid":"C2"}}])",
                   {},
                   {{"10.0.0.5", {{"", IpComputeEventResult{"", "10.0.0.5", 0, "C1", ""}}}},
                    {"10.0.0.6", {{"", IpComputeEventResult{"", "10.0.0.6", 100, "C2", ""}}}}},
                   std::vector<std::string>{"C1", "C2"}},
        AnswerCase{"NullRowsAndRowsWithoutEventSkipped",
                   R"([null, {"version":"v1"}, {"event":null},
                       {"event":{"ip_addresses":"10.0.0.5","site_id":"S1","mp_uuid":"C1",
                                 "config_type":"VM","latest_last_modified_time":7}}])",
                   {},
                   {{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C1", 7)}}}},
                   std::vector<std::string>{"C1"}},
        AnswerCase{"EmptyArray", "[]", {}, {}, std::nullopt},
        AnswerCase{"Null", " null ", {}, {}, std::nullopt},
        AnswerCase{"OnlyNullRows", "[null,{\"event\":null}]", {}, {}, std::nullopt},
        AnswerCase{"TextWhereANumberBelongs",
                   R"([{"event":{"ip_addresses":"10.0.0.5","latest_last_modified_time":"100"}}])",
                   {},
                   {},
                   std::nullopt,
                   "row 0: \"latest_last_modified_time\""},
        AnswerCase{"NegativeTime",
                   R"([{"event":{"latest_last_modified_time":-1}},
                       {"event":{"latest_last_modified_time":1}}])",
                   {},
                   {},
                   std::nullopt,
                   "row 0: \"latest_last_modified_time\" holds -1"},
        AnswerCase{"FractionalTime",
                   R"([{"event":{"latest_last_modified_time":1.5}}])",
                   {},
                   {},
                   std::nullopt,
                   "holds 1.5"},
        AnswerCase{"NumberWhereTextBelongs",
                   R"([{"event":{"site_id":5}}, {"event":{"site_id":"S1"}}])",
                   {},
                   {},
                   std::nullopt,
                   "row 0: \"site_id\" holds a number"},
        AnswerCase{"EventNotAnObject", R"([{"event":"x"}])", {}, {}, std::nullopt, "\"event\""},
        AnswerCase{"TimestampNotText",
                   R"([{"timestamp":1,"event":{}}])",
                   {},
                   {},
                   std::nullopt,
                   "\"timestamp\""},
        AnswerCase{"RowNotAnObject", R"([1])", {}, {}, std::nullopt, "row 0"},
        AnswerCase{"NotAnArray", R"({"event":{}})", {}, {}, std::nullopt, "object"},
        AnswerCase{"NotJson", "[{", {}, {}, std::nullopt, "parse error"},
        AnswerCase{"RowsAndANulByte",
                   Answer({Row("10.0.0.5", "S1", "C1", 100)}) + std::string(1, '\0') + "junk",
                   {},
                   {},
                   std::nullopt,
                   "a NUL byte"}),
    [](const auto& p) { return p.param.name; });

TEST(ParseIpComputeSiteMapTest, AllMpUuidsKeepOrderDuplicatesAndDroppedRows) {
  const std::vector<GroupByResult<IpComputeEventResult>> rows = {
      {"t", "v", Row("10.0.0.5", "S1", "C2", 100)},
      {"t", "v", Row("10.0.0.5", "S1", "C1", 50)},
      {"t", "v", Row("10.0.0.6", "S1", "C2", 100)}};
  EXPECT_EQ(parseAllMpUuids(rows), (std::vector<std::string>{"C2", "C1", "C2"}));
  EXPECT_EQ(parseIpComputeSiteMap(rows),
            (IpComputeSiteMap{{"10.0.0.5", {{"S1", Row("10.0.0.5", "S1", "C2", 100)}}},
                              {"10.0.0.6", {{"S1", Row("10.0.0.6", "S1", "C2", 100)}}}}));
}

struct TimestampsCase {
  std::string name;
  std::string answer;
  ComputeTimestamps want;
  // A flag is enough here: the test checks the common prefix of the message and not its details.
  bool wantError = false;
};

void PrintTo(const TimestampsCase& c, std::ostream* os) { *os << c.name; }

// A fixture of its own, because TestWithParam ties a fixture to one parameter type.
class LatestTimestampsAnswerTest : public ::testing::TestWithParam<TimestampsCase> {};

TEST_P(LatestTimestampsAnswerTest, Handling) {
  const TimestampsCase& c = GetParam();
  testsupport::LogCapture capture("INFO");
  EXPECT_EQ(processLatestTimestampsForComputeQueryJsonResult(c.answer), c.want);
  const std::vector<std::string> errors = capture.Messages("ERROR");
  if (c.wantError) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Druid result parsing failed, "));
  } else {
    EXPECT_THAT(errors, IsEmpty());
  }
}

// The last row wins by position, not by size: C1 is read as 100, then as 70, and ends at 70, with
// the null row and the null event between them skipped. The largest accepted time is
// 18446744073709551615; one more no longer fits into 64 bits and is an error. In
// TextWhereANumberBelongs the valid C1 row comes first and is still discarded with the rest, so a
// caller never gets a partial map from these answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatestTimestampsAnswerTest,
    ::testing::Values(
        TimestampsCase{"LaterRowReplacesEarlier",
                       R"([{"version":"v1","timestamp":"1970-01-01T00:00:00.000Z",
                            "event":{"mp_uuid":"C1","latest_last_modified_time":100}},
                           {"event":{"mp_uuid":"C2","latest_last_modified_time":18446744073709551615}},
                           null, {"event":null},
                           {"event":{"mp_uuid":"C1","latest_last_modified_time":70}}])",
                       {{"C1", 70}, {"C2", UINT64_MAX}}},
        TimestampsCase{"EmptyArray", "[]", {}}, TimestampsCase{"Null", "null", {}},
        TimestampsCase{"TextWhereANumberBelongs",
                       R"([{"event":{"mp_uuid":"C1","latest_last_modified_time":100}},
                           {"event":{"mp_uuid":"C2","latest_last_modified_time":"7"}}])",
                       {},
                       true},
        TimestampsCase{"NumberWhereTextBelongs",
                       R"([{"event":{"mp_uuid":5,"latest_last_modified_time":100}}])",
                       {},
                       true},
        TimestampsCase{
            "TooLarge",
            R"([{"event":{"mp_uuid":"C1","latest_last_modified_time":18446744073709551616}}])",
            {},
            true},
        TimestampsCase{"NotAnArray", R"("rows")", {}, true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace ids::datautil
