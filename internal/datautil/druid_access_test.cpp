#include "internal/datautil/druid_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "common/clock/cancel.h"
#include "testsupport/druid_standin.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_certs.h"

#include "testsupport/scoped_env.h"

namespace ids::datautil {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::DruidStandin;
using testsupport::GeneratedCerts;
using testsupport::ScriptedReply;

// The epoch, so the interval has no lower edge that matters to the inventory; its end leaves out
// the June row.
const TimePoint kStart{};
const TimePoint kEnd = std::chrono::sys_days{2024y / 5 / 1} + 10h + 20min + 30s;

// C1 had 10.0.0.5 in an older state and no longer has it in its newest one.
const std::vector<testsupport::InventoryRow> kInventory = {
    {"2024-04-01T00:00:00Z", "C1", "S1", "VM", {"10.0.0.5", "10.0.0.9"}, 100},
    {"2024-04-02T00:00:00Z", "C1", "S1", "VM", {"10.0.0.6"}, 300},
    {"2024-04-03T00:00:00Z", "C2", "S2", "EDGE", {"10.0.0.7"}, 50},
    {"2024-04-04T00:00:00Z", "C3", "S1", "VM", {"10.0.0.7"}, 80},
    // Outside the interval.
    {"2024-06-01T00:00:00Z", "C1", "S1", "VM", {"10.0.0.8"}, 900},
};

const std::vector<std::string> kIps = {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"};

const IpComputeSiteMap kWantOwners = {
    {"10.0.0.5", {}},
    {"10.0.0.6", {{"S1", {"VM", "10.0.0.6", 300, "C1", "S1"}}}},
    {"10.0.0.7",
     {{"S2", {"EDGE", "10.0.0.7", 50, "C2", "S2"}}, {"S1", {"VM", "10.0.0.7", 80, "C3", "S1"}}}},
};

using testsupport::ScopedEnv;

// GoogleTest makes a new fixture for each test, so recorded queries and pauses start empty every
// time.
class DruidAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = DruidStandin::Start(
        kInventory,
        testsupport::ServerTls{GeneratedCerts().server_cert, GeneratedCerts().server_key, ""});
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    standin_ = std::move(standin).value();
  }

  // An access whose pauses between attempts are recorded instead of slept.
  std::unique_ptr<DBAccessInterface> NewAccess(const std::string& url,
                                               const std::string& ca = GeneratedCerts().ca) {
    DruidAccessOptions options;
    options.queryContextId = "ids-test";
    // The callback refers to the fixture, so an access must not outlive it; tests hold theirs in
    // local variables. The lock is needed because several threads may query, and so pause, at
    // once.
    options.wait = [this](milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    Result<std::unique_ptr<DBAccessInterface>> access = NewDruidAccess(url, "", ca, options);
    EXPECT_TRUE(access.ok()) << access.error().message;
    // Null after a failure that is already reported; callers stop on it with ASSERT_NE before the
    // first lookup.
    return access.ok() ? std::move(access).value() : nullptr;
  }

  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::unique_ptr<DruidStandin> standin_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;  // guarded by mu_
};

TEST_F(DruidAccessTest, OwnersAreValidatedAgainstTheNewestStateOfTheirComputes) {
  // Capturing starts before the access is made, or its "Created druid access" line would be
  // missed.
  testsupport::LogCapture capture("DEBUG");
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);

  EXPECT_EQ(access->GetAllComputesByIps(kStart, kEnd, kIps), kWantOwners);

  const std::vector<testsupport::RecordedQuery> queries = standin_->Queries();
  // One call makes two queries: first the owners, then the newest times of the computes found.
  ASSERT_EQ(queries.size(), 2u);
  for (const testsupport::RecordedQuery& q : queries) {
    EXPECT_EQ(q.path, "/druid/v2");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Accept"), "application/json");
    EXPECT_THAT(q.query_id, StartsWith("ids-test-"));
    EXPECT_EQ(q.body.find('\n'), std::string::npos) << "the query is sent compact";
  }
  EXPECT_NE(queries[0].query_id, queries[1].query_id);
  EXPECT_EQ(nlohmann::json::parse(queries[1].body)["filter"]["values"],
            nlohmann::json({"C1", "C1", "C2", "C3"}));
  EXPECT_THAT(Waits(), IsEmpty());

  std::vector<std::string> debug = capture.Messages("DEBUG");
  // Query text and answer for each of the two queries, in the order they happen.
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_THAT(debug[0], StartsWith("createComputesByIpsQuery:\n {\n    \"queryType\""));
  // Answers are logged with sorted keys, so "event" comes first; the query above keeps its own
  // order and starts with "queryType".
  EXPECT_THAT(debug[1],
              StartsWith("Query result of ip to computes: [\n    {\n        \"event\": {"));
  EXPECT_THAT(debug[2], StartsWith("createLatestTimestampsForComputeQuery:\n {\n"));
  EXPECT_THAT(debug[3], StartsWith("Query result of latest timestamps: [\n    {\n"));
  EXPECT_THAT(capture.Messages("INFO"),
              ElementsAre("Created druid access to " + standin_->BaseUrl()));
  EXPECT_THAT(capture.Messages("ERROR"), IsEmpty());
}

struct RetryCase {
  std::string name;
  std::vector<ScriptedReply> script;
  bool wantOk;
  size_t wantAttempts;
  std::vector<milliseconds> wantWaits;
  std::string wantError;  // part of the logged error
};

// GoogleTest finds this by its name and shows the case name in failures in place of raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class DruidRetryTest : public DruidAccessTest, public ::testing::WithParamInterface<RetryCase> {};

ScriptedReply Reply(int status, std::string body = "") {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Without a value the reply names no waiting time, and the client's own backoff step applies.
ScriptedReply TooManyRequests(std::optional<int> retry_after) {
  ScriptedReply reply = Reply(429);
  reply.retry_after_seconds = retry_after;
  return reply;
}

// The text is put in as it is, so it must not contain quotes or backslashes, or the body is no
// longer JSON.
std::string DruidError(const std::string& error) {
  return R"({"error":")" + error + R"(","errorMessage":"boom","errorClass":"x","host":null})";
}

TEST_P(DruidRetryTest, Policy) {
  const RetryCase& c = GetParam();
  testsupport::LogCapture capture("INFO");
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);
  standin_->Script(c.script);

  const ComputeTimestamps got = access->GetLatestTimestampsForCompute({"C1", "C2"}, kStart, kEnd);

  // The inventory gives C1 its newest time, 300, and C2 its only one, 50. A failed lookup gives an
  // empty map, not the computes with zero times.
  const ComputeTimestamps want =
      c.wantOk ? ComputeTimestamps{{"C1", 300}, {"C2", 50}} : ComputeTimestamps{};
  EXPECT_EQ(got, want);
  EXPECT_EQ(standin_->Queries().size(), c.wantAttempts);
  EXPECT_EQ(Waits(), c.wantWaits);
  const std::vector<std::string> errors = capture.Messages("ERROR");
  if (c.wantOk) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    // A failed lookup logs one error in total, however many attempts it took.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Execution error, "));
    EXPECT_THAT(errors[0], HasSubstr(c.wantError));
  }
}

// Six attempts have five pauses between them, each twice the one before, 3.1 seconds together.
const std::vector<milliseconds> kFullBackoff = {100ms, 200ms, 400ms, 800ms, 1600ms};

// A Retry-After value replaces the backoff pause but still uses up its step: after 7 seconds for
// the first 429, the second one, without a value, waits 200ms and not 100ms. Zero means no pause,
// and a huge value is cut to 10 seconds. "Query cancelled" and answers that cannot be decoded end
// after one attempt, whereas plain error statuses, even 404, are tried up to six times.
INSTANTIATE_TEST_SUITE_P(
    Cases, DruidRetryTest,
    ::testing::Values(
        RetryCase{"UnavailableFiveTimesThenAnswered", std::vector<ScriptedReply>(5, Reply(503)),
                  true, 6, kFullBackoff, ""},
        RetryCase{"ErrorAnswersSixTimes",
                  {Reply(503), Reply(500, DruidError("Query timeout")), Reply(404), Reply(502),
                   Reply(503), Reply(504, DruidError("Resource limit exceeded"))},
                  false,
                  6,
                  kFullBackoff,
                  "query failed after 6 attempts: status 504: "
                  R"({"error":"Resource limit exceeded")"},
        RetryCase{"TooManyRequestsWaitsRetryAfter",
                  {TooManyRequests(7), TooManyRequests(std::nullopt), TooManyRequests(0)},
                  true,
                  4,
                  {7000ms, 200ms, 0ms},
                  ""},
        RetryCase{"RetryAfterIsHonouredUpToTheDefaultCap",
                  {TooManyRequests(999999999)},
                  true,
                  2,
                  {10000ms},
                  ""},
        RetryCase{"QueryCancelledEndsAtOnce",
                  {Reply(500, DruidError("Query cancelled"))},
                  false,
                  1,
                  {},
                  R"(query failed after 1 attempt: status 500: {"error":"Query cancelled")"},
        RetryCase{"AnswerThatIsNotJsonIsNotRetried",
                  {Reply(200, "<html>not json</html>")},
                  false,
                  1,
                  {},
                  "parse error"},
        RetryCase{"DeeplyNestedAnswerIsNotRetried",
                  {Reply(200, std::string(300'000, '[') + std::string(300'000, ']'))},
                  false,
                  1,
                  {},
                  "decoding the answer: nested deeper than 64 levels"}),
    [](const auto& p) { return p.param.name; });

// A record given up at a hand-over takes its query's retries with it.
TEST_F(DruidAccessTest, CancelledWorkStopsRetrying) {
  testsupport::LogCapture capture("ERROR");
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);
  // Five failures would normally be retried until the sixth attempt succeeds, so an empty result
  // shows that the cancellation took effect.
  standin_->Script(std::vector<ScriptedReply>(5, Reply(503)));
  const std::function<bool()> cancelled = [] { return true; };
  const clock::CancelScope scope(cancelled);

  EXPECT_THAT(access->GetLatestTimestampsForCompute({"C1"}, kStart, kEnd), IsEmpty());
  // Cancellation does not hold back the first attempt; it is looked at before a retry, and no
  // pause is begun.
  EXPECT_EQ(standin_->Queries().size(), 1u);
  EXPECT_THAT(Waits(), IsEmpty());
  ASSERT_EQ(capture.Messages("ERROR").size(), 1u);
  EXPECT_THAT(capture.Messages("ERROR")[0], HasSubstr("retries cut short"));
}

TEST_F(DruidAccessTest, ErrorsThatRetriesCannotMendEndAtOnce) {
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);
  for (const std::string error :
       {"Query cancelled", "Plan validation failed", "Unsupported operation", "SQL parse failed",
        "Unknown exception"}) {
    SCOPED_TRACE(error);
    const size_t before = standin_->Queries().size();
    // The error text decides here: a 500 with "Query cancelled" ends at once in the retry table
    // too, while a 500 with "Query timeout" is retried.
    standin_->Script({Reply(400, DruidError(error))});
    EXPECT_THAT(access->GetLatestTimestampsForCompute({"C1"}, kStart, kEnd), IsEmpty());
    EXPECT_EQ(standin_->Queries().size(), before + 1);
  }
  EXPECT_THAT(Waits(), IsEmpty());
}

// The address is a function because the servers' ports are known only once they run.
struct TransportCase {
  std::string name;
  // The base address, given the stand-in's address and a server that redirects to itself.
  std::function<std::string(const std::string& standin, const std::string& redirecting)> url;
  bool trustOtherCa;
  std::vector<milliseconds> wantWaits;
  std::string wantError;
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class DruidTransportTest : public DruidAccessTest,
                           public ::testing::WithParamInterface<TransportCase> {};

TEST_P(DruidTransportTest, Failures) {
  const TransportCase& c = GetParam();
  auto redirecting = testsupport::HttpServer::Start([](const testsupport::HttpRequest& request) {
    testsupport::HttpResponse response;
    response.status = 307;
    // Sends the client back to the same target each time, so only the client's own redirect limit
    // ends the chain.
    response.headers.emplace_back("Location", request.target);
    return response;
  });
  ASSERT_TRUE(redirecting.ok()) << redirecting.error().message;
  testsupport::LogCapture capture("INFO");
  auto access = NewAccess(c.url(standin_->BaseUrl(), (*redirecting)->BaseUrl()),
                          c.trustOtherCa ? GeneratedCerts().other_ca : GeneratedCerts().ca);
  ASSERT_NE(access, nullptr);

  // A failure leaves out even the addresses asked for, unlike validation, which keeps an address
  // with an empty inner map.
  EXPECT_THAT(access->GetAllComputesByIps(kStart, kEnd, kIps), IsEmpty());

  EXPECT_EQ(Waits(), c.wantWaits);
  EXPECT_THAT(standin_->Queries(), IsEmpty());
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Execution failed, "));
  EXPECT_THAT(errors[0], HasSubstr(c.wantError));
}

// A refused connection may pass, so it gets all six attempts. An untrusted certificate, an
// unsupported scheme and an endless redirect would fail the same way again, so they get one
// attempt and no pause.
INSTANTIATE_TEST_SUITE_P(
    Cases, DruidTransportTest,
    ::testing::Values(
        TransportCase{"ConnectionRefusedIsRetried",
                      [](const std::string&, const std::string&) {
                        return "https://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
                      },
                      false, kFullBackoff,
                      "query failed after 6 attempts: Post \"https://127.0.0.1:"},
        TransportCase{"UnknownAuthorityEndsAtOnce",
                      [](const std::string& standin, const std::string&) { return standin; },
                      true,
                      {},
                      "query failed after 1 attempt: Post"},
        TransportCase{"UnsupportedSchemeEndsAtOnce",
                      [](const std::string&, const std::string&) {
                        // An absolute address, so the access is created without error and the
                        // scheme is refused only when a query is sent.
                        return std::string("ftp://127.0.0.1:21");
                      },
                      false,
                      {},
                      "query failed after 1 attempt: Post \"ftp://127.0.0.1:21/druid/v2\""},
        TransportCase{
            "TooManyRedirectsEndAtOnce",
            [](const std::string&, const std::string& redirecting) { return redirecting; },
            false,
            {},
            "query failed after 1 attempt: Post"}),
    [](const auto& p) { return p.param.name; });

TEST_F(DruidAccessTest, ProxyVariablesAreIgnored) {
  // Nothing listens on this port, so a client that used the proxy would fail and record pauses.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  std::vector<std::unique_ptr<ScopedEnv>> env;
  // Both spellings are set because HTTP libraries differ in which one they read.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, proxy));
  }
  // An exemption for loopback addresses in the surrounding environment would keep the proxy out of
  // use and let the test pass for the wrong reason.
  env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("no_proxy", std::nullopt));
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);

  EXPECT_EQ(access->GetAllComputesByIps(kStart, kEnd, kIps), kWantOwners);
  EXPECT_THAT(Waits(), IsEmpty());
}

TEST_F(DruidAccessTest, QueriesGoToDruidV2BelowTheBaseAddress) {
  // The path is joined with exactly one slash, whether or not the base address ends in one, and a
  // path prefix is kept.
  const struct {
    std::string suffix;
    std::string wantPath;
  } cases[] = {{"", "/druid/v2"},
               {"/", "/druid/v2"},
               {"/proxy", "/proxy/druid/v2"},
               {"/proxy/", "/proxy/druid/v2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto access = NewAccess(standin_->BaseUrl() + c.suffix);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->GetLatestTimestampsForCompute({"C2"}, kStart, kEnd),
              (ComputeTimestamps{{"C2", 50}}));
    ASSERT_FALSE(standin_->Queries().empty());
    EXPECT_EQ(standin_->Queries().back().path, c.wantPath);
  }
}

TEST(NewDruidAccessTest, Failures) {
  testsupport::TempDir dir;
  // The file exists and can be read but holds no certificate, which sets this case apart from the
  // missing file.
  const std::string noCertificate = dir.Write("keystore.jks", "\xfe\xed\xfe\xed binary keystore");
  // The first two cases fail while the TLS settings are made. The others use a valid CA file to
  // get past that step and fail on the address when the client is created.
  const struct {
    std::string name;
    std::string url;
    std::string ca;
    std::string wantLog;
  } cases[] = {
      {"MissingCaFile", "https://druid:8082", dir.File("missing.pem"),
       "Fail setting up tls config for druid"},
      {"CaFileWithoutCertificate", "https://druid:8082", noCertificate,
       "Fail setting up tls config for druid"},
      {"EmptyUrl", "", GeneratedCerts().ca, "Error in creating druid access"},
      {"RelativeUrl", "druid/broker", GeneratedCerts().ca, "Error in creating druid access"},
      {"PathOnly", "/druid", GeneratedCerts().ca, "Error in creating druid access"},
      {"NoHost", "https://", GeneratedCerts().ca, "Error in creating druid access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture capture("INFO");
    Result<std::unique_ptr<DBAccessInterface>> access = NewDruidAccess(c.url, "", c.ca);
    EXPECT_FALSE(access.ok());
    const std::vector<std::string> errors = capture.Messages("ERROR");
    ASSERT_FALSE(errors.empty());
    // Only the last error is compared, which leaves room for lower layers to log their own error
    // first.
    EXPECT_EQ(errors.back(), c.wantLog);
    EXPECT_THAT(capture.Messages("INFO"), IsEmpty());
  }
}

TEST_F(DruidAccessTest, ConcurrentQueriesShareOneAccess) {
  auto access = NewAccess(standin_->BaseUrl());
  ASSERT_NE(access, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 5;
  // Sized before the threads start, so the vector never moves its elements while they write.
  std::vector<IpComputeSiteMap> results(kThreads * kCallsPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Each call has a slot of its own, so no lock is needed: call 3 of thread 2 writes slot 2
        // * 5 + 3 = 13.
        results[static_cast<size_t>(t * kCallsPerThread + i)] =
            access->GetAllComputesByIps(kStart, kEnd, kIps);
      }
    });
  }
  // Results may be read only after all the threads have ended.
  for (std::thread& t : threads) t.join();

  for (const IpComputeSiteMap& result : results) EXPECT_EQ(result, kWantOwners);
  const std::vector<testsupport::RecordedQuery> queries = standin_->Queries();
  // Four threads with five calls each, at two queries a call, make 40.
  EXPECT_EQ(queries.size(), 2u * kThreads * kCallsPerThread);
  std::set<std::string> ids;
  for (const testsupport::RecordedQuery& q : queries) ids.insert(q.query_id);
  // The set drops repeated ids, so equal sizes mean that no two queries shared one.
  EXPECT_EQ(ids.size(), queries.size());
}

TEST(NewDruidAccessTest, PlainHttpIsAWarning) {
  // The upper-case address checks that the scheme is compared without regard to case.
  for (const std::string url : {"http://druid:8082", "HTTP://druid:8082", "https://druid:8082"}) {
    SCOPED_TRACE(url);
    testsupport::LogCapture capture("INFO");
    EXPECT_TRUE(NewDruidAccess(url, "", GeneratedCerts().ca).ok());
    const std::vector<std::string> warnings = capture.Messages("WARN");
    if (url.starts_with("https")) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(HasSubstr("is plain http")));
    }
  }
}

// An https Druid that redirects elsewhere: on to https is followed, down to http is refused
// before anything is sent there.
TEST_F(DruidAccessTest, RedirectsFromHttpsStayOnHttps) {
  // It would answer properly if asked, so the empty request list at the end shows that the client
  // refused the redirect and not that the server failed.
  auto plain = testsupport::HttpServer::Start(
      [](const testsupport::HttpRequest&) { return testsupport::HttpResponse::Json(200, "[]"); });
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  const struct {
    std::string name;
    std::string location;
    bool wantOk;
  } cases[] = {
      {"ToHttps", standin_->BaseUrl() + "/druid/v2", true},
      {"ToHttp", (*plain)->BaseUrl() + "/druid/v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto redirecting = testsupport::HttpServer::Start(
        [location = c.location](const testsupport::HttpRequest&) {
          testsupport::HttpResponse response;
          // Status 307 keeps the method and body, so the query arrives at the new address still as
          // a POST.
          response.status = 307;
          response.headers.emplace_back("Location", location);
          return response;
        },
        testsupport::ServerTls{GeneratedCerts().server_cert, GeneratedCerts().server_key, ""});
    ASSERT_TRUE(redirecting.ok()) << redirecting.error().message;
    testsupport::LogCapture capture("INFO");
    auto access = NewAccess((*redirecting)->BaseUrl());
    ASSERT_NE(access, nullptr);

    const ComputeTimestamps got = access->GetLatestTimestampsForCompute({"C1"}, kStart, kEnd);

    EXPECT_EQ(got, (c.wantOk ? ComputeTimestamps{{"C1", 300}} : ComputeTimestamps{}));
    EXPECT_EQ((*redirecting)->Requests().size(), 1u);
    EXPECT_THAT(Waits(), IsEmpty());
    if (!c.wantOk) {
      EXPECT_THAT(capture.Messages("ERROR"),
                  ElementsAre(HasSubstr("query failed after 1 attempt: Post")));
    }
  }
  EXPECT_THAT((*plain)->Requests(), IsEmpty());
}

// Gzip of `text`, as a server sends it with "Content-Encoding: gzip".
std::string Gzip(const std::string& text) {
  // Zeroed fields make zlib use its default allocator.
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper in place of the zlib one.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is the largest size the output can have, so one deflate call with Z_FINISH is
  // enough.
  std::string out(deflateBound(&z, text.size()), '\0');
  // The cast is needed because next_in is not const by default; deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the bound to the bytes really written, or trailing zeros would follow the
  // gzip data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A JSON text of exactly `n` bytes (n >= 2).
std::string JsonOfSize(size_t n) { return '"' + std::string(n - 2, 'a') + '"'; }

// A client of a plain loopback server whose pauses are recorded.
struct ClientOfServer {
  // Declared before the client, so it is destroyed after it and the client never outlives its
  // server.
  std::unique_ptr<testsupport::HttpServer> server;
  std::unique_ptr<DruidClient> client;
  std::vector<milliseconds> waits;

  ClientOfServer(testsupport::HttpServer::Handler handler, DruidLimits limits) {
    auto started = testsupport::HttpServer::Start(std::move(handler));
    EXPECT_TRUE(started.ok()) << started.error().message;
    // Leaves the client null, which the tests check before they query.
    if (!started.ok()) return;
    server = std::move(started).value();
    // The callback holds the address of this object, so it must stay where it was built and not be
    // moved.
    auto made = DruidClient::New(
        server->BaseUrl(), {}, [this](milliseconds d) { waits.push_back(d); }, limits);
    EXPECT_TRUE(made.ok()) << made.error().message;
    if (made.ok()) client = std::move(made).value();
  }
};

// The bound counts the bytes after decoding, of any answer, and an answer over it is not asked
// for again.
TEST(DruidClientTest, AnswersAreBoundedAfterDecoding) {
  constexpr size_t kLimit = 4096;
  // The limit itself is still allowed: 4094 letters and two quotes make 4096 bytes, and one letter
  // more fails. The 64 MiB text is tiny when compressed, so it is caught only by counting decoded
  // bytes. The 503 would normally be retried, but being too large ends it at once.
  const struct {
    std::string name;
    int status;
    std::string decoded;
    bool gzip;
    bool wantOk;
  } cases[] = {
      {"AtTheBound", 200, JsonOfSize(kLimit), false, true},
      {"OneByteOver", 200, JsonOfSize(kLimit + 1), false, false},
      {"GzipAtTheBound", 200, JsonOfSize(kLimit), true, true},
      {"GzipOneByteOver", 200, JsonOfSize(kLimit + 1), true, false},
      {"GzipBomb", 200, JsonOfSize(size_t{64} << 20), true, false},
      {"ErrorAnswerOneByteOver", 503, JsonOfSize(kLimit + 1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpResponse reply =
        testsupport::HttpResponse::Json(c.status, c.gzip ? Gzip(c.decoded) : c.decoded);
    if (c.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
    // The handler refers to the reply, which is declared first and so outlives the server.
    ClientOfServer t([&reply](const testsupport::HttpRequest&) { return reply; },
                     {.max_answer_bytes = kLimit});
    ASSERT_NE(t.client, nullptr);

    // The handler ignores the request, so any query text would do.
    Result<std::string> got = t.client->Query("{}");

    if (c.wantOk) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.decoded);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "query failed after 1 attempt: Post \"" + t.server->BaseUrl() +
                                         "/druid/v2\": answer larger than 4096 bytes, cut off");
    }
    EXPECT_EQ(t.server->Requests().size(), 1u);
    EXPECT_THAT(t.waits, IsEmpty());
  }
}

TEST(DruidClientTest, RetryAfterIsCappedBySetting) {
  // The handler runs on the server's side, not on the test's thread, so the counter needs a lock.
  // Both are declared before the server that uses them.
  std::mutex mu;
  int answered = 0;  // guarded by mu
  ClientOfServer t(
      [&](const testsupport::HttpRequest&) {
        std::lock_guard lock(mu);
        if (++answered == 3) return testsupport::HttpResponse::Json(200, "[]");
        testsupport::HttpResponse busy = testsupport::HttpResponse::Json(429, "");
        // The first refusal asks for 2 seconds, below the 2.5 second cap, and the second for 3,
        // above it.
        busy.headers.emplace_back("Retry-After", answered == 1 ? "2" : "3");
        return busy;
      },
      {.max_retry_after = 2500ms});
  ASSERT_NE(t.client, nullptr);

  Result<std::string> got = t.client->Query("{}");

  ASSERT_TRUE(got.ok()) << got.error().message;
  // 2 seconds are kept as asked and 3 are cut to 2500ms; plain backoff would have given 100ms and
  // 200ms.
  EXPECT_THAT(t.waits, ElementsAre(2000ms, 2500ms));
}

}  // namespace
}  // namespace ids::datautil
