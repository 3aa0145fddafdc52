/*
 * Checks the identifier, address and JSON texts against exact strings, and the log lines that go
 * with missing messages and writer errors. Tables of cases build protobuf messages from optional
 * values, so that an absent field and a zero one are tested apart. Tests that look at the log
 * redirect the process-wide logger to a temporary file, take its text before the call and examine
 * what was added after it. Those tests change global state and depend on the capture object being
 * alive.
 */
#include "internal/utils/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_types.pb.h"
#include "internal/utils/logger.h"

namespace ids::utils {
namespace {

// Builds the string from a range, so zero bytes are kept and the length is the number of values
// listed.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Points the process logger at a temporary file for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) { InitLogger("INFO", fileno(file_)); }
  ~CapturedLog() {
    // The logger is pointed away from the file before the file is closed; the other order would
    // leave it with a closed descriptor in between.
    InitLogger("INFO", STDOUT_FILENO);
    std::fclose(file_);
  }
  // The object owns the file, and a copy would close it a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const {
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    // Reading by explicit offset leaves the file position alone, which writes through the same
    // descriptor depend on. The loop ends at the end of the file or on a read error.
    for (ssize_t n; (n = ::pread(fileno(file_), chunk, sizeof(chunk), offset)) > 0; offset += n) {
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  FILE* file_;
};

TEST(UuidToStrTest, Renders) {
  struct Case {
    // Without a value the setter is not called, so the case covers a half that is absent rather
    // than set to 0.
    std::optional<uint64_t> left;
    std::optional<uint64_t> right;
    std::string want;
  };
  const Case cases[] = {
      {0x0123456789abcdef, 0xfedcba9876543210, "01234567-89ab-cdef-fedc-ba9876543210"},
      {0x550e8400e29b41d4, 0xa716446655440000, "550e8400-e29b-41d4-a716-446655440000"},
      {std::nullopt, 1, "00000000-0000-0000-0000-000000000001"},
      {std::nullopt, std::nullopt, "00000000-0000-0000-0000-000000000000"},
      {0xffffffffffffffff, std::nullopt, "ffffffff-ffff-ffff-0000-000000000000"},
      {0xABCDEF0000000000, 0xFFFFFFFFFFFFFFFF, "abcdef00-0000-0000-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    ids::UuidMsg uuid;
    if (c.left) uuid.set_left(*c.left);
    if (c.right) uuid.set_right(*c.right);
    Result<std::string> text = UuidToStr(&uuid);
    // The text may be read only from a successful result, so a failure has to end the test here.
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(UuidToStrTest, MissingMessageIsAnErrorWithoutLog) {
  CapturedLog log;
  // Setting up the logger may already have written something, so the test compares with this text
  // instead of expecting an empty log.
  const std::string before = log.Text();
  Result<std::string> text = UuidToStr(nullptr);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "uuid nil error");
  EXPECT_EQ(log.Text(), before);
}

TEST(IpToStrTest, Renders) {
  struct Case {
    const char* name;
    std::optional<uint32_t> ipv4;
    std::optional<std::string> ipv6;
    std::string want;
  };
  const std::string v6_doc = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Besides plain addresses, the cases cover the choices in the IPv6 text: which zero run is
  // shortened, a lone zero group, runs at either end, and the mapped prefix. In the "almost" case
  // one byte of the prefix differs, so the last four bytes stay hex: c0a8:101 instead of
  // 192.168.1.1.
  const Case cases[] = {
      {"v4", 3232235777u, std::nullopt, "192.168.1.1"},
      {"v4 10/8", 167772161u, std::nullopt, "10.0.0.1"},
      {"v4 zero", 0u, std::nullopt, "0.0.0.0"},
      {"v4 all ones", 4294967295u, std::nullopt, "255.255.255.255"},
      {"v4 first octet is the high byte", 16777216u, std::nullopt, "1.0.0.0"},
      {"v4 wins over v6", 167772161u, v6_doc, "10.0.0.1"},
      {"v6 zero run", std::nullopt, v6_doc, "2001:db8::1"},
      {"v6 first of equal runs", std::nullopt,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {"v6 longest run wins over an earlier one", std::nullopt,
       Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {"v6 lone zero group stays", std::nullopt,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      {"v6 leading run", std::nullopt, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
       "::1:0:0:0"},
      {"v6 trailing run", std::nullopt,
       Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {"v6 loopback", std::nullopt, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {"v6 unspecified", std::nullopt, std::string(16, '\0'), "::"},
      {"v6 lower-case groups without leading zeros", std::nullopt,
       Bytes({0xAB, 0xCD, 0x00, 0xEF, 0x0F, 0x00, 0x00, 0x0A, 0x10, 0x00, 0xFF, 0xFF, 0x00, 0x01,
              0x12, 0x34}),
       "abcd:ef:f00:a:1000:ffff:1:1234"},
      {"v4-mapped", std::nullopt,
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xc0, 0xa8, 0x01, 0x01}), "192.168.1.1"},
      {"almost v4-mapped", std::nullopt,
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xc0, 0xa8, 0x01, 0x01}),
       "::1:ffff:c0a8:101"},
      {"4 bytes", std::nullopt, Bytes({10, 0, 0, 1}), "10.0.0.1"},
      {"empty bytes", std::nullopt, std::string(), "<nil>"},
      {"3 bytes", std::nullopt, Bytes({0x01, 0x02, 0x03}), "?010203"},
      {"17 bytes", std::nullopt, std::string(16, '\0') + Bytes({0xAB}),
       "?" + std::string(32, '0') + "ab"},
      {"neither field", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    ids::IpAddressMsg ip;
    if (c.ipv4) ip.set_ipv4(*c.ipv4);
    if (c.ipv6) ip.set_ipv6(*c.ipv6);
    EXPECT_EQ(IpToStr(&ip), c.want);
  }
}

TEST(IpToStrTest, OnlyFourOrSixteenBytesOrIpv4GiveAnAddress) {
  struct Case {
    const char* name;
    std::optional<uint32_t> ipv4;
    std::optional<std::string> ipv6;
    bool address;
  };
  const Case cases[] = {
      {"v4", 0u, std::nullopt, true},
      {"v4 beside 15 bytes", 167772161u, std::string(15, '\x01'), true},
      {"4 bytes", std::nullopt, Bytes({0, 0, 0, 0}), true},
      {"16 bytes", std::nullopt, std::string(16, '\xff'), true},
      {"16 zero bytes", std::nullopt, std::string(16, '\0'), true},
      {"v4-mapped", std::nullopt, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}),
       true},
      {"empty bytes", std::nullopt, std::string(), false},
      {"1 byte", std::nullopt, Bytes({0xab}), false},
      {"15 bytes", std::nullopt, std::string(15, '\x01'), false},
      {"17 bytes", std::nullopt, std::string(17, '\x01'), false},
      {"600,000 bytes", std::nullopt, std::string(600000, '\x20'), false},
      {"neither field", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ids::IpAddressMsg ip;
    if (c.ipv4) ip.set_ipv4(*c.ipv4);
    if (c.ipv6) ip.set_ipv6(*c.ipv6);
    // The 600,000-byte case renders as 1,200,001 characters, so a failure message shows only the
    // first 40.
    EXPECT_EQ(IsAddressText(IpToStr(&ip)), c.address) << IpToStr(&ip).substr(0, 40);
  }
}

TEST(IpToStrTest, MissingMessageWarnsAtTheCaller) {
  CapturedLog log;
  // A message with neither field gives the same empty text as a missing one but does not take the
  // null branch. The log is read after this call, so that `added` holds only what the next one
  // writes.
  const ids::IpAddressMsg empty;
  EXPECT_EQ(IpToStr(&empty), "");
  const std::string before = log.Text();

  // Has to stay directly above the call it describes: the default source location is evaluated
  // where IpToStr is called, and the log line must carry that number.
  const int line = __LINE__ + 1;
  EXPECT_EQ(IpToStr(nullptr), "");
  const std::string added = log.Text().substr(before.size());
  EXPECT_NE(added.find("WARN"), std::string::npos) << added;
  // The tabs and the newline pin whole columns, so a longer path or message that merely contains
  // these words would not match.
  EXPECT_NE(added.find("\tutils/render_test.cpp:" + std::to_string(line) + "\tip message is nil\n"),
            std::string::npos)
      << added;
}

TEST(GetPrettyJsonStrTest, IndentedText) {
  EXPECT_EQ(GetPrettyJsonStr(nlohmann::json::object()), "{}");
  EXPECT_EQ(GetPrettyJsonStr(nlohmann::json::array()), "[]");
  EXPECT_EQ(GetPrettyJsonStr(nlohmann::json("a<b")), R"("a\u003cb")");

  // nlohmann::json keeps its object keys sorted, so "a" is printed before "b" and "x" before "y"
  // although they are written here the other way round. An inner list becomes an object when each
  // element is a pair that starts with a string, otherwise an array, as with {1, 2}.
  const nlohmann::json map_like = {{"b", {1, 2}}, {"a", {{"y", nullptr}, {"x", "t"}}}};
  EXPECT_EQ(GetPrettyJsonStr(map_like),
            "{\n"
            "    \"a\": {\n"
            "        \"x\": \"t\",\n"
            "        \"y\": null\n"
            "    },\n"
            "    \"b\": [\n"
            "        1,\n"
            "        2\n"
            "    ]\n"
            "}");
  // The ordered type keeps the order of insertion, so "b" stays first; converting it to the plain
  // type on the way would sort the keys.
  nlohmann::ordered_json record_like;
  record_like["b"] = 1;
  record_like["a"] = 2;
  EXPECT_EQ(GetPrettyJsonStr(record_like), "{\n    \"b\": 1,\n    \"a\": 2\n}");
}

TEST(GetPrettyJsonStrTest, WriterErrorIsLoggedAndGivesEmptyText) {
  CapturedLog log;
  const std::string before = log.Text();
  // The inner pair makes this an object with one member, so the NaN is met inside a value that has
  // already been begun, and the result must still be empty rather than a partial text.
  EXPECT_EQ(GetPrettyJsonStr(nlohmann::json{{"v", std::nan("")}}), "");
  const std::string added = log.Text().substr(before.size());
  EXPECT_NE(added.find("ERROR"), std::string::npos) << added;
  // The writer's own message has to follow the fixed prefix, which shows that the error reached
  // the log unchanged.
  EXPECT_NE(added.find("\tError in marshalling json for idsJsonEvent: "
                       "json: unsupported value: NaN\n"),
            std::string::npos)
      << added;
}

}  // namespace
}  // namespace ids::utils
