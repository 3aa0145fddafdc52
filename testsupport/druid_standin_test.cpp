#include "testsupport/druid_standin.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"
#include "testsupport/test_certs.h"

namespace ids::testsupport {
namespace {

using nlohmann::json;

// The interval holds its start and leaves out its end, so of kRows just the last one falls outside
// this day.
const std::string kDay = "2024-05-01T00:00:00Z/2024-05-02T00:00:00Z";

// c1 dropped 10.0.0.2 in its newer row; c3 has no addresses; the last row lies on the end of kDay.
const std::vector<InventoryRow> kRows = {
    {"2024-05-01T11:00:00Z", "c1", "site-a", "vm", {"10.0.0.1"}, 300},
    {"2024-05-01T10:00:00Z", "c1", "site-a", "vm", {"10.0.0.1", "10.0.0.2"}, 100},
    {"2024-05-01T10:30:00Z", "c2", "site-b", "container", {"10.0.0.2", "10.0.0.3"}, 200},
    {"2024-05-01T12:00:00Z", "c3", "site-a", "vm", {}, 50},
    {"2024-05-02T00:00:00Z", "c2", "site-b", "container", {"10.0.0.9"}, 900},
};

// The evaluator refuses a query without a queryId, so both builders add this context. The id is
// fixed, which lets a test compare it with the one the server recorded.
json Context() { return {{"queryId", "ids-0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11"}}; }

json Table(const std::string& name) { return {{"type", "table"}, {"name", name}}; }

// The inner braces around the single string make a one-element json array, which is the list of
// intervals in the query.
json Intervals(const std::string& interval) {
  return {{"type", "intervals"}, {"intervals", {interval}}};
}

// json::array keeps the single aggregator object wrapped in a list. Without it, the meaning of the
// nested braces would depend on how json reads a list with one element.
json LongMax() {
  return json::array({{{"type", "longMax"},
                       {"name", "latest_last_modified_time"},
                       {"fieldName", "latest_last_modified_time"}}});
}

json IpQuery(const std::string& interval, const std::vector<std::string>& ips,
             const std::string& source = std::string(kInventoryDataSource)) {
  return {{"queryType", "groupBy"},
          {"dataSource", Table(source)},
          {"intervals", Intervals(interval)},
          {"context", Context()},
          {"dimensions",
           {{{"type", "default"}, {"dimension", "mp_uuid"}},
            {{"type", "default"}, {"dimension", "site_id"}},
            {{"type", "default"}, {"dimension", "config_type"}},
            {{"type", "listFiltered"},
             {"delegate", {{"type", "default"}, {"dimension", "ip_addresses"}}},
             {"values", ips}}}},
          {"filter", {{"type", "in"}, {"dimension", "ip_addresses"}, {"values", ips}}},
          {"granularity", "all"},
          {"aggregations", LongMax()}};
}

// Groups by compute alone, so the longMax runs over every matching row of a compute in the
// interval, whatever its addresses are.
json TimestampQuery(const std::string& interval, const std::vector<std::string>& computes) {
  return {{"queryType", "groupBy"},
          {"dataSource", Table(std::string(kInventoryDataSource))},
          {"intervals", Intervals(interval)},
          {"context", Context()},
          {"dimensions", {{{"type", "default"}, {"dimension", "mp_uuid"}}}},
          {"filter", {{"type", "in"}, {"dimension", "mp_uuid"}, {"values", computes}}},
          {"granularity", "all"},
          {"aggregations", LongMax()}};
}

// Builds one expected result row. The timestamp is the start of the queried interval and not the
// time of an inventory row. Key order does not matter here, since json objects compare by key.
json IpRow(const std::string& timestamp, const std::string& mp_uuid, const std::string& site,
           const std::string& type, const std::string& ip, uint64_t time) {
  return {{"version", "v1"},
          {"timestamp", timestamp},
          {"event",
           {{"mp_uuid", mp_uuid},
            {"site_id", site},
            {"config_type", type},
            {"ip_addresses", ip},
            {"latest_last_modified_time", time}}}};
}

// The start of kDay as results print it, with three digits of milliseconds, although the query
// gives it without a fraction.
const std::string kDayStart = "2024-05-01T00:00:00.000Z";

// Compares whole results, so the order of the groups and the absence of extra ones are checked
// along with the values.
TEST(EvaluateQueryTest, AnswersGroupByAsDruid) {
  // Starts from the compute filter because a filter on ip_addresses could not select the row of
  // c3, which has no address. Only the grouping is then switched to addresses.
  json by_ip_null_first = TimestampQuery(kDay, {"c3", "c2"});
  by_ip_null_first["dimensions"] = {{{"type", "default"}, {"dimension", "ip_addresses"}}};

  struct Case {
    std::string name;
    json query;
    json want;
  };
  const std::vector<Case> cases = {
      {"a row matches when any of its addresses is listed; only listed values are grouped",
       IpQuery(kDay, {"10.0.0.2"}),
       {IpRow(kDayStart, "c1", "site-a", "vm", "10.0.0.2", 100),
        IpRow(kDayStart, "c2", "site-b", "container", "10.0.0.2", 200)}},
      {"rows explode per address, groups sort by dimensions in order, longMax per group",
       IpQuery(kDay, {"10.0.0.3", "10.0.0.2", "10.0.0.1"}),
       {IpRow(kDayStart, "c1", "site-a", "vm", "10.0.0.1", 300),
        IpRow(kDayStart, "c1", "site-a", "vm", "10.0.0.2", 100),
        IpRow(kDayStart, "c2", "site-b", "container", "10.0.0.2", 200),
        IpRow(kDayStart, "c2", "site-b", "container", "10.0.0.3", 200)}},
      {"the interval end is excluded",
       IpQuery("2024-05-01T00:00:00Z/2024-05-01T10:30:00Z", {"10.0.0.2"}),
       {IpRow(kDayStart, "c1", "site-a", "vm", "10.0.0.2", 100)}},
      {"the interval start is included and is every row's timestamp",
       IpQuery("2024-05-01T10:30:00Z/2024-05-02T00:00:00Z", {"10.0.0.2"}),
       {IpRow("2024-05-01T10:30:00.000Z", "c2", "site-b", "container", "10.0.0.2", 200)}},
      {"a row on the end of the day is outside it", IpQuery(kDay, {"10.0.0.9"}), json::array()},
      {"fractions and offsets are read to the millisecond",
       IpQuery("2024-05-01T12:00:00.000999+02:00/2024-05-01T10:30:00.0009Z", {"10.0.0.2"}),
       {IpRow("2024-05-01T10:00:00.000Z", "c1", "site-a", "vm", "10.0.0.2", 100)}},
      {"newest time per compute, duplicates in the filter count once",
       TimestampQuery("1970-01-01T00:00:00Z/2024-05-01T10:20:30Z", {"c1", "c2", "c1", "c9"}),
       {{{"version", "v1"},
         {"timestamp", "1970-01-01T00:00:00.000Z"},
         {"event", {{"mp_uuid", "c1"}, {"latest_last_modified_time", 100}}}}}},
      {"newest time per compute over the day",
       TimestampQuery(kDay, {"c2", "c1"}),
       {{{"version", "v1"},
         {"timestamp", kDayStart},
         {"event", {{"mp_uuid", "c1"}, {"latest_last_modified_time", 300}}}},
        {{"version", "v1"},
         {"timestamp", kDayStart},
         {"event", {{"mp_uuid", "c2"}, {"latest_last_modified_time", 200}}}}}},
      {"a row without addresses groups as null, which sorts first",
       by_ip_null_first,
       {{{"version", "v1"},
         {"timestamp", kDayStart},
         {"event", {{"ip_addresses", nullptr}, {"latest_last_modified_time", 50}}}},
        {{"version", "v1"},
         {"timestamp", kDayStart},
         {"event", {{"ip_addresses", "10.0.0.2"}, {"latest_last_modified_time", 200}}}},
        {{"version", "v1"},
         {"timestamp", kDayStart},
         {"event", {{"ip_addresses", "10.0.0.3"}, {"latest_last_modified_time", 200}}}}}},
      {"an unknown datasource answers nothing", IpQuery(kDay, {"10.0.0.1"}, "other"),
       json::array()},
  };
  for (const Case& c : cases) {
    auto got = EvaluateQuery(c.query, kRows);
    // Must come before got is dereferenced. ASSERT leaves the whole test, so the cases after a
    // failing one do not run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name << "\ngot: " << got->dump(1);
  }
}

// Each refusal must say what was wrong, so the cases look for a telling part of the message and
// leave its exact wording free.
TEST(EvaluateQueryTest, RejectsWhatItCannotAnswer) {
  // Changes one key of a query that is otherwise answered, so that an error can be put down to
  // that key alone.
  auto with = [](const std::string& key, json value) {
    json query = IpQuery(kDay, {"10.0.0.1"});
    // A null value stands for removing the key. This is how one case drops the context altogether,
    // while another keeps it as an empty object; both must complain about the queryId.
    if (value.is_null()) {
      query.erase(key);
    } else {
      query[key] = std::move(value);
    }
    return query;
  };
  struct Case {
    json query;
    std::string want;  // part of the error message
  };
  // The first interval case lacks an offset on its start, and the second names a 30th of February,
  // so a parser that merely checks the shape of the text would miss it. The last case relies on
  // two plain strings in braces becoming a json array, not an object, which lists the same
  // dimension twice.
  const std::vector<Case> cases = {
      {json::array(), "JSON object"},
      {with("queryType", "scan"), "queryType"},
      {with("context", json::object()), "queryId"},
      {with("context", nullptr), "queryId"},
      {with("limitSpec", {{"type", "default"}}), "limitSpec"},
      {with("intervals", Intervals("2024-05-01T00:00:00/2024-05-02T00:00:00Z")), "RFC 3339"},
      {with("intervals", Intervals("2024-02-30T00:00:00Z/2024-05-02T00:00:00Z")), "RFC 3339"},
      {with("intervals", Intervals("2024-05-02T00:00:00Z/2024-05-01T00:00:00Z")), "ends before"},
      {with("intervals", Intervals("2024-05-01T00:00:00Z")), "\"/\""},
      {with("granularity", "hour"), "granularity"},
      {with("filter", {{"type", "selector"}, {"dimension", "mp_uuid"}, {"value", "c1"}}), "\"in\""},
      {with("aggregations", {{{"type", "count"}, {"name", "n"}}}), "longMax"},
      {with("aggregations", {{{"type", "longMax"}, {"name", "t"}, {"fieldName", "site_id"}}}),
       "long column"},
      {with("dimensions", {{{"type", "extraction"}, {"dimension", "mp_uuid"}}}), "extraction"},
      {with("dimensions", {"mp_uuid", "mp_uuid"}), "duplicate"},
  };
  for (const Case& c : cases) {
    auto got = EvaluateQuery(c.query, kRows);
    ASSERT_FALSE(got.ok()) << c.query.dump();
    EXPECT_NE(got.error().message.find(c.want), std::string::npos) << c.query.dump() << "\n"
                                                                   << got.error().message;
  }
}

// Covers the largest time, a row with just the required key, and the faults that must stop a load
// instead of yielding a partial inventory.
TEST(LoadInventoryFileTest, ReadsRowsAndNamesTheFaultyOne) {
  TempDir dir;
  // The time in the first row is 2^64 - 1, which neither a signed 64-bit integer nor a double can
  // hold exactly, so the loader has to read it as unsigned. The second row gives just __time,
  // which shows that the other keys may be left out.
  auto rows = LoadInventoryFile(dir.Write("ok.json", R"([
    {"__time": "2024-05-01T10:00:00Z", "mp_uuid": "c1", "site_id": "s", "config_type": "vm",
     "ip_addresses": ["10.0.0.1", "fd00::1"], "latest_last_modified_time": 18446744073709551615},
    {"__time": "2024-05-01T11:00:00.250Z"}
  ])"));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].mp_uuid, "c1");
  EXPECT_EQ((*rows)[0].ip_addresses, (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ((*rows)[0].latest_last_modified_time, UINT64_MAX);
  EXPECT_EQ((*rows)[1].time, "2024-05-01T11:00:00.250Z");
  EXPECT_TRUE((*rows)[1].ip_addresses.empty());

  // Rows are numbered from 0, so "row 1: " points at the second entry, the one without __time. The
  // misspelt key ip_address must be refused by name, because ignoring it would load a row that
  // silently has no addresses. A lone string is not taken as a list of one address.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"__time": "2024-05-01T10:00:00Z"})", "not a JSON array"},
      {R"([{"__time": "2024-05-01T10:00:00Z"}, {"mp_uuid": "c1"}])", "row 1: "},
      {R"([{"__time": "yesterday"}])", "RFC 3339"},
      {R"([{"__time": "2024-05-01T10:00:00Z", "ip_address": ["10.0.0.1"]}])", "ip_address"},
      {R"([{"__time": "2024-05-01T10:00:00Z", "ip_addresses": "10.0.0.1"}])", "ip_addresses"},
      {R"([{"__time": "2024-05-01T10:00:00Z", "latest_last_modified_time": -1}])", "unsigned"},
  };
  for (const auto& [text, want] : bad) {
    auto got = LoadInventoryFile(dir.Write("bad.json", text));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().message.find(want), std::string::npos) << got.error().message;
  }
  // A file that cannot be read is an error and not an empty inventory.
  EXPECT_FALSE(LoadInventoryFile(dir.File("missing.json")).ok());
}

// The demo inventory must show the stale-address case: an address that a compute had only in an
// older row, so that validation against the compute's newest time drops it.
TEST(LoadInventoryFileTest, DemoInventoryHasAStaleAddress) {
  auto rows = LoadInventoryFile(IDS_DEMO_INVENTORY);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // Wide enough that no row with a time from 1970 up to the end of 2099 is cut off by the
  // interval.
  const std::string all_time = "1970-01-01T00:00:00Z/2100-01-01T00:00:00Z";
  std::vector<std::string> ips;
  std::vector<std::string> computes;
  // The lists may hold the same address or compute many times. That does no harm, since duplicates
  // in a filter count once.
  for (const InventoryRow& row : *rows) {
    ips.insert(ips.end(), row.ip_addresses.begin(), row.ip_addresses.end());
    computes.push_back(row.mp_uuid);
  }
  // The first query gives the newest time at which a compute had an address, the second the newest
  // time of the compute at all. The two are compared below.
  auto by_ip = EvaluateQuery(IpQuery(all_time, ips), *rows);
  auto newest = EvaluateQuery(TimestampQuery(all_time, computes), *rows);
  ASSERT_TRUE(by_ip.ok() && newest.ok());
  std::map<std::string, uint64_t> newest_of;
  for (const json& row : *newest) {
    // Each compute forms one group in this result, so no entry is written twice.
    newest_of[row["event"]["mp_uuid"].get<std::string>()] =
        row["event"]["latest_last_modified_time"].get<uint64_t>();
  }
  int stale = 0;
  for (const json& row : *by_ip) {
    const json& event = row["event"];
    if (event["latest_last_modified_time"].get<uint64_t>() <
        newest_of[event["mp_uuid"].get<std::string>()]) {
      ++stale;
    }
  }
  EXPECT_GE(stale, 1);
  EXPECT_GE(newest_of.size(), 4u);
}

// A blocking POST with libcurl, trusting only the test CA.
struct Reply {
  // The outcome of the transfer, kept apart from the HTTP status: a 503 still gives CURLE_OK,
  // while a cut connection gives an error here and leaves status at 0.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // Raw lines as libcurl hands them over, each with its "\r\n", so comparisons must include the
  // line ending. The status line and the closing blank line are among them.
  std::vector<std::string> headers;
};

// Uses a fresh handle for each call, so calls from several threads share nothing but the one-time
// set-up. The transfer has ended when it returns, and a failure is reported in code instead of
// failing the test here.
Reply Post(const std::string& url, const std::string& body, long timeout_ms = 10000,
           const char* content_type = "Content-Type: application/json") {
  // A function-local static is initialised once even when several threads arrive together, which
  // the test with concurrent queries needs.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Reply reply;
  if (!curl_ready) {
    reply.code = CURLE_FAILED_INIT;
    return reply;
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, content_type);
  // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
  // arguments, so it would not convert a closure object itself.
  auto append = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Returning any other count than the one received would make libcurl abort the transfer.
    return size * n;
  };
  auto header = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps the pointer without copying the text, so body must live until the transfer is
  // over. The length is taken up to the first NUL, which suits JSON text.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // Replaces the form content type that libcurl would send with a POST by default.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, GeneratedCerts().ca.c_str());
  // Turns off the default certificate directory, so that CAs installed on the machine cannot make
  // a handshake succeed.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // Bypasses a proxy set in the environment, which could not reach the loopback address of this
  // process.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, as Post runs on several threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list is used during the transfer and is not copied, so it can be freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Returns null after a failed start. ASSERT cannot be used in a function that returns a value, so
// the failure is noted here and each caller has to stop on null itself.
std::unique_ptr<DruidStandin> StartTls() {
  const TestCerts& certs = GeneratedCerts();
  auto standin = DruidStandin::Start(kRows, ServerTls{certs.server_cert, certs.server_key, ""});
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(standin.ok()) << standin.error().message;
  return standin.ok() ? std::move(*standin) : nullptr;
}

TEST(DruidStandinTest, AnswersOverHttpsAndRecordsQueries) {
  auto standin = StartTls();
  ASSERT_NE(standin, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix check. The port after
  // the colon is not known in advance.
  ASSERT_EQ(standin->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  const json query = IpQuery(kDay, {"10.0.0.2"});

  struct Case {
    std::string path;
    std::string body;
    const char* content_type;
    long want_status;
  };
  // The path may carry a prefix and a trailing slash, and the content type may carry a charset.
  // The fourth body is made by inserting text right after the opening brace, so it stays valid
  // JSON and is refused for its unsupported key, unlike the third, which cannot be parsed.
  const std::vector<Case> cases = {
      {"/druid/v2", query.dump(), "Content-Type: application/json", 200},
      {"/proxy/druid/v2/", query.dump(), "Content-Type: application/json; charset=UTF-8", 200},
      {"/druid/v2", "{not json", "Content-Type: application/json", 400},
      {"/druid/v2", TimestampQuery(kDay, {}).dump().insert(1, "\"having\":{},"),
       "Content-Type: application/json", 400},
      {"/druid/v2", query.dump(), "Content-Type: text/plain", 415},
      {"/status", query.dump(), "Content-Type: application/json", 404},
  };
  for (const Case& c : cases) {
    Reply reply = Post(standin->BaseUrl() + c.path, c.body, 10000, c.content_type);
    ASSERT_EQ(reply.code, CURLE_OK) << c.path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.want_status) << c.path << " " << c.body << "\n" << reply.body;
    if (reply.status == 200) {
      // Both cases that expect 200 send this same query, so one expected answer serves for them.
      EXPECT_EQ(json::parse(reply.body), *EvaluateQuery(query, kRows));
    }
    if (reply.status == 400) {
      json error = json::parse(reply.body);
      EXPECT_EQ(error["error"], "Unknown exception");
      EXPECT_TRUE(error["errorMessage"].is_string() && error["errorClass"].is_string());
      // The host key has to be present with the value null; leaving it out would not do.
      EXPECT_TRUE(error.contains("host") && error["host"].is_null());
    }
  }

  auto queries = standin->Queries();
  // Refused requests are recorded too, including those with a wrong path or content type, so the
  // indexes below match those of cases.
  ASSERT_EQ(queries.size(), cases.size());
  EXPECT_EQ(queries[1].path, "/proxy/druid/v2/");
  EXPECT_EQ(queries[1].body, query.dump());
  EXPECT_EQ(queries[1].query_id, Context()["queryId"]);
  EXPECT_EQ(queries[1].Header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(queries[1].status, 200);
  // This body could not be parsed, so no id could be read from it, yet the request is still
  // listed.
  EXPECT_EQ(queries[2].query_id, "");
  EXPECT_EQ(queries[2].status, 400);
}

TEST(DruidStandinTest, ScriptedRepliesComeFirstThenNormalAnswers) {
  auto standin = StartTls();
  ASSERT_NE(standin, nullptr);
  const std::string cancelled =
      R"({"error":"Query cancelled","errorMessage":"stop","errorClass":"x","host":null})";
  // Each query takes one entry from the front. The third entry only delays: once its time is up,
  // the query is evaluated as usual.
  standin->Script({
      ScriptedReply::Reply(503),
      ScriptedReply::Reply(429, cancelled, 7),
      ScriptedReply::Delayed(std::chrono::milliseconds(300)),
  });
  const std::string url = standin->BaseUrl() + "/druid/v2";
  const std::string body = TimestampQuery(kDay, {"c1"}).dump();

  Reply unavailable = Post(url, body);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "");

  Reply limited = Post(url, body);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, cancelled);
  EXPECT_NE(std::find(limited.headers.begin(), limited.headers.end(), "Retry-After: 7\r\n"),
            limited.headers.end());

  auto started = std::chrono::steady_clock::now();
  Reply slow = Post(url, body);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.status, 200);
  // This 300 is the newest time of c1 in kRows. It has nothing to do with the delay of 300 ms.
  EXPECT_EQ(json::parse(slow.body)[0]["event"]["latest_last_modified_time"], 300);

  Reply normal = Post(url, body);
  EXPECT_EQ(normal.status, 200);
  // The script is used up by now, so the fourth query gets the plain answer, which must match the
  // delayed one byte for byte.
  EXPECT_EQ(normal.body, slow.body);

  std::vector<int> statuses;
  for (const RecordedQuery& q : standin->Queries()) statuses.push_back(q.status);
  // The recorded status is the one that was sent, whether it came from the script or from the
  // evaluator.
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 200, 200}));
}

// Matches a whole line, including case and spacing, and adds the line ending that Reply keeps.
bool HasHeader(const Reply& reply, const std::string& line) {
  return std::find(reply.headers.begin(), reply.headers.end(), line + "\r\n") !=
         reply.headers.end();
}

// The colon is part of the comparison, so a longer header name with the same beginning does not
// match: for "Content-Length" the first 15 characters must be "Content-Length:". The name is
// case-sensitive.
bool HasHeaderNamed(const Reply& reply, const std::string& name) {
  return std::any_of(reply.headers.begin(), reply.headers.end(), [&](const std::string& h) {
    return h.size() > name.size() && h.compare(0, name.size() + 1, name + ":") == 0;
  });
}

TEST(DruidStandinTest, RawRepeatedAndChunkedBodiesAndAReplyForEveryRequest) {
  auto standin = StartTls();
  ASSERT_NE(standin, nullptr);
  // Three repeats of the 3 bytes "[1," give "[1,[1,[1,", which is 9 bytes.
  ScriptedReply chunked = ScriptedReply::Reply(200, "[1,");
  chunked.body_repeats = 3;
  chunked.chunked = true;
  ScriptedReply counted = chunked;
  counted.chunked = false;
  // Not gzip at all: the stand-in sends what it is given, and this client asks for no decoding.
  const std::string bytes("\x1f\x8b\x00\xff\r\n", 6);
  ScriptedReply raw = ScriptedReply::Raw(
      200, {{"Content-Encoding", "gzip"}, {"Content-Type", "application/octet-stream"}}, bytes);
  // Keeps this entry in the script after use, so it answers each later query until a new script is
  // set. The loop below takes it three times.
  raw.every_time = true;
  standin->Script({chunked, counted, raw});
  const std::string url = standin->BaseUrl() + "/druid/v2";
  const std::string body = TimestampQuery(kDay, {"c1"}).dump();

  Reply first = Post(url, body);
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.body, "[1,[1,[1,");
  EXPECT_TRUE(HasHeader(first, "Transfer-Encoding: chunked"));
  // A chunked reply must not state a length as well, and a counted one must not claim to be
  // chunked. The two replies check one direction each.
  EXPECT_FALSE(HasHeaderNamed(first, "Content-Length"));
  EXPECT_TRUE(HasHeader(first, "Content-Type: application/json"));

  Reply second = Post(url, body);
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_EQ(second.body, "[1,[1,[1,");
  EXPECT_TRUE(HasHeader(second, "Content-Length: 9"));
  EXPECT_FALSE(HasHeaderNamed(second, "Transfer-Encoding"));

  for (int i = 0; i < 3; ++i) {
    Reply again = Post(url, body);
    ASSERT_EQ(again.code, CURLE_OK) << curl_easy_strerror(again.code);
    EXPECT_EQ(again.status, 200);
    // bytes contains a NUL, so it was built with an explicit length. Comparing strings covers all
    // six bytes and does not stop at the NUL.
    EXPECT_EQ(again.body, bytes);
    EXPECT_TRUE(HasHeader(again, "Content-Encoding: gzip"));
    EXPECT_TRUE(HasHeader(again, "Content-Type: application/octet-stream"));
    // The headers given to Raw take the place of the usual content type; they are not added to it.
    EXPECT_FALSE(HasHeader(again, "Content-Type: application/json"));
  }

  // An empty script also removes the repeating entry, so the next query is evaluated again.
  standin->Script({});
  Reply normal = Post(url, body);
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(json::parse(normal.body), *EvaluateQuery(json::parse(body), kRows));
  // Two single replies, three repeated ones and one normal answer make 6.
  EXPECT_EQ(standin->Queries().size(), 6u);
}

TEST(DruidStandinTest, LatencyDelaysNormalAndScriptedAnswersAlike) {
  auto standin = StartTls();
  ASSERT_NE(standin, nullptr);
  const std::string url = standin->BaseUrl() + "/druid/v2";
  const std::string body = TimestampQuery(kDay, {"c1"}).dump();
  const auto latency = std::chrono::milliseconds(200);
  standin->SetLatency(latency);
  // The latency comes on top of a scripted delay, so the second query has to wait at least 200 +
  // 200 = 400 ms.
  standin->Script({ScriptedReply::Reply(503), ScriptedReply::Delayed(latency)});

  // Only lower bounds: the delay must have happened, however slow the machine is.
  auto started = std::chrono::steady_clock::now();
  Reply unavailable = Post(url, body);
  EXPECT_GE(std::chrono::steady_clock::now() - started, latency);
  EXPECT_EQ(unavailable.status, 503);

  started = std::chrono::steady_clock::now();
  Reply slower = Post(url, body);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * latency);
  EXPECT_EQ(slower.status, 200);

  started = std::chrono::steady_clock::now();
  Reply normal = Post(url, body);
  // The script is empty here, but the latency stays in force.
  EXPECT_GE(std::chrono::steady_clock::now() - started, latency);
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(json::parse(normal.body), *EvaluateQuery(json::parse(body), kRows));
  EXPECT_EQ(slower.body, normal.body);
}

TEST(DruidStandinTest, ScriptIsSharedByConcurrentQueriesAndSilenceEndsAtStop) {
  auto standin = StartTls();
  ASSERT_NE(standin, nullptr);
  const std::string url = standin->BaseUrl() + "/druid/v2";
  const std::string body = IpQuery(kDay, {"10.0.0.1"}).dump();

  // Three scripted refusals meet six queries sent at once. Which query gets which reply is open,
  // but the counts must come out as 3 and 3: no entry may be used twice or lost.
  standin->Script(std::vector<ScriptedReply>(3, ScriptedReply::Reply(503)));
  // std::async calls Post through a pointer, where default arguments do not apply, so the timeout
  // and the content type are passed explicitly.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 6; ++i)
    replies.push_back(
        std::async(std::launch::async, Post, url, body, 10000L, "Content-Type: application/json"));
  int unavailable = 0, answered = 0;
  for (auto& reply : replies) {
    long status = reply.get().status;
    unavailable += status == 503;
    answered += status == 200;
  }
  EXPECT_EQ(unavailable, 3);
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(standin->Queries().size(), 6u);

  standin->Script({ScriptedReply::Silent()});
  auto held =
      std::async(std::launch::async, Post, url, body, 10000L, "Content-Type: application/json");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until the seventh query has been recorded. Stopping earlier could cut the connection
  // before the request was read, and the held reply would go untested.
  while (standin->Queries().size() < 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(standin->Queries().size(), 7u);
  // Status 0 marks a query that has been received but not answered.
  EXPECT_EQ(standin->Queries().back().status, 0);
  auto stopping = std::chrono::steady_clock::now();
  standin->Stop();
  Reply cut = held.get();
  // The client itself would give up after 10 seconds, so ending within 2 shows that Stop released
  // the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  // Which error libcurl reports depends on how the connection ends, so any failure is accepted.
  EXPECT_NE(cut.code, CURLE_OK);
}

TEST(DruidStandinTest, ServesPlainHttpOnAGivenPort) {
  auto first = DruidStandin::Start(kRows, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The first start lets the system pick a free port. It is then reused, so that the second start
  // asks for a port that was free a moment ago.
  const uint16_t port = (*first)->Port();
  (*first)->Stop();

  auto again = DruidStandin::Start(kRows, std::nullopt, port, "127.0.0.1");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ((*again)->BaseUrl(), "http://127.0.0.1:" + std::to_string(port));
  Reply reply = Post((*again)->BaseUrl() + "/druid/v2", TimestampQuery(kDay, {"c2"}).dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)[0]["event"]["latest_last_modified_time"], 200);

  // The host must be an IP literal, since names are not resolved. The start below fails for
  // another reason: its row has a space in place of the T and no offset, so rows are checked at
  // the start and not at the first query.
  EXPECT_FALSE(DruidStandin::Start(kRows, std::nullopt, 0, "localhost").ok());
  EXPECT_FALSE(
      DruidStandin::Start({{"2024-05-01 10:00:00", "c1", "s", "vm", {}, 1}}, std::nullopt).ok());
}

}  // namespace
}  // namespace ids::testsupport
