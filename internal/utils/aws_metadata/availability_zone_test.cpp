#include "internal/utils/aws_metadata/availability_zone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rest_client/rest_client.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"

namespace ids::aws_metadata {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::LogCapture;
using testsupport::LogEntry;

constexpr char kZonePath[] = "/latest/meta-data/placement/availability-zone";

TEST(AvailabilityZoneTest, AnswersOfTheMetadataService) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
    LogEntry logged;
  };
  const std::vector<Case> cases = {
      {"zone", 200, "zone-1a\n", "zone-1a", {"INFO", "Retrieved availability zone:zone-1a"}},
      {"blank body", 200, " \r\n", "", {"INFO", "Retrieved availability zone:"}},
      {"padded to the bound",
       200,
       "zone-1a" + std::string(restclient::kMaxBodyBytes - 7, ' '),
       "zone-1a",
       {"INFO", "Retrieved availability zone:zone-1a"}},
      {"zone id", 200, "use1-az1", "use1-az1", {"INFO", "Retrieved availability zone:use1-az1"}},
      {"page instead of a zone",
       200,
       "<html><body>Access denied</body></html>",
       "",
       {"WARN",
        "Availability zone answer is no zone name, so no rack id: \"<html><body>Access "
        "denied</body></html>\""}},
      {"control characters",
       200,
       "zone\x1b[31m1a",
       "",
       {"WARN", "Availability zone answer is no zone name, so no rack id: \"zone\\x1b[31m1a\""}},
      {"longer than a zone name",
       200,
       std::string(100, 'a'),
       "",
       {"WARN", "Availability zone answer is no zone name, so no rack id: \"" +
                    std::string(65, 'a') + "\""}},
      {"not found",
       404,
       "no",
       "",
       {"WARN", "Failed to get availability zone. Not 200 Status: 404 Not Found. Body: [110 111]"}},
      {"unavailable without body",
       503,
       "",
       "",
       {"WARN",
        "Failed to get availability zone. Not 200 Status: 503 Service Unavailable. Body: []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = HttpServer::Start([&](const HttpRequest&) {
      HttpResponse resp;
      resp.status = c.status;
      resp.body = c.body;
      return resp;
    });
    ASSERT_TRUE(server.ok()) << server.error().message;
    LogCapture log;
    // The trailing "/" of the address is dropped before the request.
    EXPECT_EQ(GetAvailabilityZone((*server)->BaseUrl() + kZonePath + "/", "ids-server"), c.want);
    EXPECT_THAT(log.Entries(), ElementsAre(c.logged));
    auto requests = (*server)->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kZonePath);
    EXPECT_EQ(requests[0].Header("X-Qel-Roles"), "aWRzLXNlcnZlcgo=");
  }
}

TEST(AvailabilityZoneTest, AnswerOverTheBoundGivesEmptyText) {
  auto server = HttpServer::Start([](const HttpRequest&) {
    HttpResponse resp;
    resp.body = "zone-1a" + std::string(restclient::kMaxBodyBytes - 6, ' ');
    return resp;
  });
  ASSERT_TRUE(server.ok()) << server.error().message;
  LogCapture log;
  EXPECT_EQ(GetAvailabilityZone((*server)->BaseUrl() + kZonePath, "ids-server"), "");
  EXPECT_THAT(log.Entries(),
              ElementsAre(LogEntry{"WARN", "Failed to get availability zone. err:Get \"" +
                                               (*server)->BaseUrl() + kZonePath +
                                               "\": answer larger than 1048576 bytes, cut off"}));
}

TEST(AvailabilityZoneTest, NoAnswerGivesEmptyText) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"", "Failed to get availability zone. err:Get \"\": "},
      {refused + "/zone", "Failed to get availability zone. err:Get \"" + refused + "/zone\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    EXPECT_EQ(GetAvailabilityZone(c.url, "ids-server"), "");
    EXPECT_THAT(log.Entries(),
                ElementsAre(AllOf(Field(&LogEntry::level, "WARN"),
                                  Field(&LogEntry::message, StartsWith(c.want_prefix)))));
  }
}

}  // namespace
}  // namespace ids::aws_metadata
