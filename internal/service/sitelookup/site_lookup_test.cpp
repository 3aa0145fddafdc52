/*
 * Runs the site lookup against a local HTTPS server and compares the returned id, the log lines,
 * the pauses and the requests received. SitesService plays the scripted answers and supplies
 * matching LookupInputs, Recorded replaces the pause so that retries take no time, and LogCapture
 * collects the log. The tests cover body parsing, the form of ids, the request itself, retries,
 * the size bound, failed connections and missing TLS files. Log texts are mostly compared in full,
 * so changing a message in the lookup or the TLS loader means changing it here.
 */
#include "internal/service/sitelookup/site_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/rest_client/rest_client.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/test_certs.h"

namespace ids::sitelookup {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::GeneratedCerts;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::LogCapture;
using testsupport::LogEntry;
using testsupport::ServerTls;

// The second site has an id only, so the fixture also covers absent optional members.
constexpr char kTwoSites[] =
    R"({"sites_info":[{"site_id":"s1","name":"one","status":"UP","type":"ON_PREM"},{"site_id":"s2"}]})";

// The decimal byte list that the lookup prints for a body.
std::string ByteList(std::string_view body) {
  // Goes through unsigned char so that bytes from 0x80 up print as 128 to 255 and not as negative
  // numbers; "hi" gives "[104 105]".
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

// A site list whose first site holds arrays nested `depth` levels, inside three levels of its own.
std::string Nesting(size_t depth) {
  // The three levels are the document, the list and the site. Depth 61 therefore reaches 64 levels
  // and 62 reaches 65. The arrays sit in an unknown member, so nothing but their depth can cause a
  // refusal.
  return R"({"sites_info":[{"site_id":"s1","x":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}]}";
}

// A sites service over mutual TLS that answers the scripted replies in turn (the last one
// repeats).
class SitesService {
 public:
  explicit SitesService(std::vector<HttpResponse> replies) : replies_(std::move(replies)) {
    const auto& certs = GeneratedCerts();
    auto server = HttpServer::Start(
        [this](const HttpRequest&) {
          // Each request takes its own number, and the index stops at the last reply. The script
          // must hold at least one reply, since size() - 1 would wrap around for an empty one.
          size_t i = std::min(served_++, replies_.size() - 1);
          return replies_[i];
        },
        ServerTls{certs.server_cert, certs.server_key, certs.ca});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded here and tested again before the server is taken.
    EXPECT_TRUE(server.ok()) << server.error().message;
    if (server.ok()) server_ = std::move(server.value());
  }

  // Valid only after a successful start; otherwise server_ is null.
  HttpServer& Server() { return *server_; }
  std::string Port() const { return std::to_string(server_->Port()); }
  std::string BaseUrl() const { return "https://127.0.0.1:" + Port(); }

  LookupInputs Inputs(std::string base_path = "") const {
    const auto& certs = GeneratedCerts();
    // Values go by position, and LookupInputs has the key file before the certificate file. All
    // members are strings, so a swap would still compile.
    return LookupInputs{"127.0.0.1",       Port(),   std::move(base_path), certs.client_key,
                        certs.client_cert, certs.ca, "ids-server"};
  }

 private:
  std::vector<HttpResponse> replies_;
  std::atomic<size_t> served_{0};
  // Declared last so that it is destroyed first: its handler uses replies_ and served_ through the
  // captured pointer.
  std::unique_ptr<HttpServer> server_;
};

// Notes each requested pause and returns at once. The function holds a pointer to this object,
// which must therefore outlive the lookup.
struct Recorded {
  std::vector<std::chrono::milliseconds> pauses;
  Pause Fn() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

// Feeds one 200 answer per row and expects one of three endings: an id, a refused id with a
// warning, or an unreadable body with an error that lists its bytes.
TEST(SiteLookupTest, ReadsTheFirstSiteOfA200Reply) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
    std::string error_line;  // empty: success line expected
    std::string refused{};   // a refused site id: its warning, expected instead
  };
  const std::string empty = R"(Default site ID refused, empty: "")";
  const std::string parse = "Failed to parse site response json. Body: ";
  const std::string none = "Could not find any site info. Body: ";
  // In the row one byte too long, 251 letters and three two-byte characters make 251 + 6 = 257
  // bytes, though only 254 characters. In the line feed row the raw literal holds a JSON escape:
  // the parser turns it into a real line feed at byte 2, and the warning escapes it again, so the
  // log entry stays on one line.
  const std::vector<Case> cases = {
      {"two sites", kTwoSites, "s1", ""},
      {"blanks around the list", " \n" + std::string(kTwoSites) + "\t\r\n", "s1", ""},
      {"name without site_id", R"({"sites_info":[{"name":"n"}]})", "UNKNOWN", "", empty},
      {"null site", R"({"sites_info":[null,{"site_id":"s2"}]})", "UNKNOWN", "", empty},
      {"null site_id", R"({"sites_info":[{"site_id":null}]})", "UNKNOWN", "", empty},
      {"a name in other scripts", R"({"sites_info":[{"site_id":"\u00e9t\u00e9-\ud83d\ude00"}]})",
       "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80", ""},
      {"the longest id", R"({"sites_info":[{"site_id":")" + std::string(256, 's') + "\"}]}",
       std::string(256, 's'), ""},
      {"an id one byte too long",
       R"({"sites_info":[{"site_id":")" + std::string(251, 's') + "\u00e9\u00e9\u00e9\"}]}",
       "UNKNOWN", "",
       "Default site ID refused, 257 bytes, more than 256: \"" + std::string(64, 's') + "\"..."},
      {"a line feed in the id", R"({"sites_info":[{"site_id":"s1\nERROR forged"}]})", "UNKNOWN", "",
       R"(Default site ID refused, control character at byte 2: "s1\nERROR forged")"},
      {"member names in other case", R"({"Sites_Info":[{"SITE_ID":"s9"}]})", "s9", ""},
      {"last of two members wins", R"({"sites_info":[{"site_id":"a","Site_Id":"b"}]})", "b", ""},
      {"unknown members ignored", R"({"x":[1],"sites_info":[{"site_id":"s1","extra":{}}]})", "s1",
       ""},
      {"empty list", R"({"sites_info":[]})", "UNKNOWN", none},
      {"null list", R"({"sites_info":null})", "UNKNOWN", none},
      {"no list", R"({"sites":[{"site_id":"s1"}]})", "UNKNOWN", none},
      {"null document", "null", "UNKNOWN", none},
      {"blank body", " \n\t\n ", "UNKNOWN", parse},
      {"empty body", "", "UNKNOWN", parse},
      {"site_id a number", R"({"sites_info":[{"site_id":7}]})", "UNKNOWN", parse},
      {"name a number", R"({"sites_info":[{"site_id":"s1","name":7}]})", "UNKNOWN", parse},
      {"list an object", R"({"sites_info":{"site_id":"s1"}})", "UNKNOWN", parse},
      {"site a string", R"({"sites_info":["s1"]})", "UNKNOWN", parse},
      {"document an array", R"([{"site_id":"s1"}])", "UNKNOWN", parse},
      {"bad json", R"({"sites_info":[)", "UNKNOWN", parse},
      {"text after the document", R"({"sites_info":[]} x)", "UNKNOWN", parse},
      {"a NUL byte after the document", std::string(kTwoSites) + std::string(1, '\0') + "x",
       "UNKNOWN", parse},
      {"nested to the depth bound", Nesting(61), "s1", ""},
      {"nested one level deeper", Nesting(62), "UNKNOWN",
       "Failed to parse site response json: nested deeper than 64 levels. Body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the request count below at one per lookup.
    SitesService service({HttpResponse::Json(200, c.body)});
    Recorded recorded;
    LogCapture log;
    EXPECT_EQ(GetDefaultSiteId(service.Inputs(), recorded.Fn()), c.want);
    // A refusal text decides first, because rows that have one leave error_line empty, which would
    // otherwise mean success.
    LogEntry last = !c.refused.empty() ? LogEntry{"WARN", c.refused}
                    : c.error_line.empty()
                        ? LogEntry{"INFO", "Successfully retrieve default site ID: " + c.want}
                        : LogEntry{"ERROR", c.error_line + ByteList(c.body)};
    // Matches the complete log, so an additional retry warning or a second error would fail the
    // row.
    EXPECT_THAT(
        log.Entries(),
        ElementsAre(LogEntry{"INFO", "Getting default site ID with base url: " + service.BaseUrl()},
                    last));
    // A 200 answer ends the attempts even when its body is useless, hence no pause and a single
    // request.
    EXPECT_TRUE(recorded.pauses.empty());
    EXPECT_EQ(service.Server().Requests().size(), 1u);
  }
}

// Ids of any script and form pass; what cannot stamp a record does not.
TEST(SiteLookupTest, SiteIdsAreCheckedForForm) {
  struct Case {
    std::string id;
    std::string refusal;  // empty: accepted
  };
  // Each character takes four bytes, so kMaxSiteIdBytes / 4 = 64 of them reach the limit of 256
  // exactly.
  auto emoji = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\xf0\x9f\x98\x80";
    return out;
  };
  // The reported position is where the bad character starts, not the byte that gives it away:
  // "a\xc2\x85" fails at byte 1, and the cut-off sequence after "ab" at byte 2. The NUL row passes
  // its length explicitly, because a plain literal would end before that byte.
  const Case cases[] = {
      {"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13", ""},
      {"site-default", ""},
      {"s", ""},
      {"UNKNOWN", ""},
      {"Zweigstelle M\xc3\xbcnchen / \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80", ""},
      {"\xc2\xa0\xe2\x80\xa8", ""},  // a no-break space and a line separator are no controls
      {std::string(kMaxSiteIdBytes, 'a'), ""},
      {emoji(kMaxSiteIdBytes / 4), ""},
      {emoji(kMaxSiteIdBytes / 4) + "a", "257 bytes, more than 256"},
      {"", "empty"},
      {std::string(kMaxSiteIdBytes + 1, 'a'), "257 bytes, more than 256"},
      {"a\tb", "control character at byte 1"},
      {std::string("a\0", 2), "control character at byte 1"},
      {"\x1b[31m", "control character at byte 0"},
      {"ab\x7f", "control character at byte 2"},
      {"a\xc2\x85", "control character at byte 1"},  // NEL, a C1 control
      {"a\xc2\x9f", "control character at byte 1"},
      {"a\xff", "no UTF-8 at byte 1"},
      {"a\xed\xa0\x80", "no UTF-8 at byte 1"},  // a surrogate
      {"ab\xe2\x82", "no UTF-8 at byte 2"},     // cut off
  };
  for (const Case& c : cases) {
    const Status got = CheckSiteId(c.id);
    // An accepted id compares as empty text, so one column covers both outcomes.
    EXPECT_EQ(got.ok() ? "" : got.error().message, c.refusal) << c.id;
  }
}

TEST(SiteLookupTest, SendsOneGetForSitesBelowTheBasePath) {
  struct Case {
    std::string base_path;
    std::string want_target;
  };
  // With or without a slash at its end, the base path must give exactly one slash before "sites".
  const std::vector<Case> cases = {
      {"", "/sites"}, {"/api/v1/", "/api/v1/sites"}, {"/api/v1", "/api/v1/sites"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    SitesService service({HttpResponse::Json(200, kTwoSites)});
    Recorded recorded;
    LogCapture log;
    EXPECT_EQ(GetDefaultSiteId(service.Inputs(c.base_path), recorded.Fn()), "s1");
    auto requests = service.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.want_target);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    EXPECT_EQ(requests[0].Header("X-Qel-Roles"), "aWRzLXNlcnZlcgo=");
    // The log shows the base path as configured, so a slash at its end stays visible here although
    // the request target joins it cleanly.
    EXPECT_EQ(log.Entries().front(), (LogEntry{"INFO", "Getting default site ID with base url: " +
                                                           service.BaseUrl() + c.base_path}));
  }
}

TEST(SiteLookupTest, RetriesUntilA200Reply) {
  // Four refusals and then a good answer use up all five attempts, so success on the last one is
  // covered.
  SitesService service({HttpResponse::Json(503, "busy"), HttpResponse::Json(503, "busy"),
                        HttpResponse::Json(503, "busy"), HttpResponse::Json(503, "busy"),
                        HttpResponse::Json(200, kTwoSites)});
  Recorded recorded;
  LogCapture log;
  EXPECT_EQ(GetDefaultSiteId(service.Inputs(), recorded.Fn()), "s1");
  auto warn = [](int n) {
    // The server did answer, so there is no transport error to print and the text shows <nil>
    // instead of the status.
    return LogEntry{"WARN", "Error in getting default siteId. Remained attempt:" +
                                std::to_string(n) + ", err:<nil>"};
  };
  EXPECT_THAT(
      log.Entries(),
      ElementsAre(LogEntry{"INFO", "Getting default site ID with base url: " + service.BaseUrl()},
                  warn(5), warn(4), warn(3), warn(2),
                  LogEntry{"INFO", "Successfully retrieve default site ID: s1"}));
  // Four pauses for five requests: the successful attempt is not followed by one.
  EXPECT_EQ(recorded.pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(5)));
  EXPECT_EQ(service.Server().Requests().size(), 5u);
}

TEST(SiteLookupTest, GivesUpAfterFiveFailedAttempts) {
  // One scripted reply is enough, as the last reply repeats for all later requests.
  SitesService service({HttpResponse::Json(503, "busy")});
  Recorded recorded;
  LogCapture log;
  EXPECT_EQ(GetDefaultSiteId(service.Inputs(), recorded.Fn()), "UNKNOWN");
  std::vector<LogEntry> want = {
      {"INFO", "Getting default site ID with base url: " + service.BaseUrl()}};
  // The count includes the current attempt, so the last warning still says 1.
  for (int n = 5; n >= 1; --n) {
    want.push_back({"WARN", "Error in getting default siteId. Remained attempt:" +
                                std::to_string(n) + ", err:<nil>"});
  }
  want.push_back({"ERROR", "Request failed with status code: 503"});
  EXPECT_EQ(log.Entries(), want);
  // The fifth failure is followed by a pause as well, although no request comes after it.
  EXPECT_EQ(recorded.pauses, std::vector<std::chrono::milliseconds>(5, std::chrono::seconds(5)));
  EXPECT_EQ(service.Server().Requests().size(), 5u);
}

// An answer over the bound is a failed attempt, like an answer that never came.
TEST(SiteLookupTest, AnswersAreBounded) {
  const std::string list = kTwoSites;
  for (size_t size : {restclient::kMaxBodyBytes, restclient::kMaxBodyBytes + 1}) {
    SCOPED_TRACE(size);
    // Blanks after the document mean nothing in JSON, so the two bodies differ in size alone: one
    // exactly at the bound, one a byte above.
    SitesService service({HttpResponse::Json(200, list + std::string(size - list.size(), ' '))});
    Recorded recorded;
    LogCapture log;
    const bool within = size <= restclient::kMaxBodyBytes;
    EXPECT_EQ(GetDefaultSiteId(service.Inputs(), recorded.Fn()), within ? "s1" : "UNKNOWN");
    // The larger answer has status 200 too, yet it counts as a failed attempt and is requested
    // five times.
    EXPECT_EQ(service.Server().Requests().size(), within ? 1u : 5u);
    if (!within) {
      // Only the last entry is compared; it carries the error of the fifth attempt.
      EXPECT_EQ(log.Entries().back(),
                (LogEntry{"ERROR", "Request failed with error: Get \"" + service.BaseUrl() +
                                       "/sites\": answer larger than 1048576 bytes, cut off"}));
    }
  }
}

TEST(SiteLookupTest, TransportFailuresAreRetriedAndReported) {
  const auto& certs = GeneratedCerts();
  // Would answer correctly if a request got through, so UNKNOWN can only come from the connection.
  SitesService service({HttpResponse::Json(200, kTwoSites)});
  LookupInputs refused = service.Inputs();
  refused.service_port = std::to_string(testsupport::RefusedPort());
  LookupInputs wrong_client = service.Inputs();  // the server does not trust the other CA
  // Certificate and key are exchanged together so that they still match. A mismatched pair would
  // already fail while loading, before any connection is tried.
  wrong_client.cert_file = certs.other_client_cert;
  wrong_client.key_file = certs.other_client_key;
  LookupInputs wrong_ca = service.Inputs();  // we do not trust the server
  wrong_ca.truststore_file = certs.other_ca;

  for (const LookupInputs& inputs : {refused, wrong_client, wrong_ca}) {
    const std::string url = "https://127.0.0.1:" + inputs.service_port;
    SCOPED_TRACE(url + " " + inputs.cert_file + " " + inputs.truststore_file);
    Recorded recorded;
    LogCapture log;
    EXPECT_EQ(GetDefaultSiteId(inputs, recorded.Fn()), "UNKNOWN");
    // Compares only the beginning of the message, because the reason after the URL comes from the
    // system or the TLS library and differs between the three cases.
    auto warn = [&](int n) {
      return AllOf(Field(&LogEntry::level, "WARN"),
                   Field(&LogEntry::message,
                         StartsWith("Error in getting default siteId. Remained attempt:" +
                                    std::to_string(n) + ", err:Get \"" + url + "/sites\": ")));
    };
    EXPECT_THAT(
        log.Entries(),
        ElementsAre(LogEntry{"INFO", "Getting default site ID with base url: " + url}, warn(5),
                    warn(4), warn(3), warn(2), warn(1),
                    AllOf(Field(&LogEntry::level, "ERROR"),
                          Field(&LogEntry::message, StartsWith("Request failed with error: Get \"" +
                                                               url + "/sites\": ")))));
    // Failed connections follow the same rule as wrong statuses: five attempts, each followed by a
    // pause.
    EXPECT_EQ(recorded.pauses.size(), 5u);
  }
  // Checked once after all cases: neither the refused port nor the two failed handshakes may let a
  // request reach the handler.
  EXPECT_TRUE(service.Server().Requests().empty());
}

TEST(SiteLookupTest, MissingTlsMaterialMeansNoRequest) {
  const auto& certs = GeneratedCerts();
  SitesService service({HttpResponse::Json(200, kTwoSites)});
  LookupInputs inputs = service.Inputs();
  // The directory exists and the other files are good, so the certificate file is the only thing
  // that can fail.
  inputs.cert_file = certs.dir + "/missing.pem";
  Recorded recorded;
  LogCapture log;
  EXPECT_EQ(GetDefaultSiteId(inputs, recorded.Fn()), "UNKNOWN");
  // The error passes through three layers, each of which logs it: the TLS loader, then the helper
  // in the lookup, then the lookup itself. The first message really ends in a line feed.
  EXPECT_THAT(
      log.Entries(),
      ElementsAre(LogEntry{"INFO", "Getting default site ID with base url: " + service.BaseUrl()},
                  LogEntry{"ERROR", "Fail loading ssl key & cert at " + inputs.cert_file + " and " +
                                        inputs.key_file + "\n"},
                  LogEntry{"ERROR", "Failure in setting tls config for siteLookup."},
                  AllOf(Field(&LogEntry::level, "ERROR"),
                        Field(&LogEntry::message, StartsWith("Failed to get tls config. err:open " +
                                                             inputs.cert_file + ": ")))));
  // Unreadable TLS files are not retried, in contrast to failed connections.
  EXPECT_TRUE(recorded.pauses.empty());
  EXPECT_TRUE(service.Server().Requests().empty());
}

}  // namespace
}  // namespace ids::sitelookup
