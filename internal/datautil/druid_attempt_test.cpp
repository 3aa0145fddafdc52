/*
 * Exercises the judging of Druid answers with literal statuses, headers and bodies, so no server
 * or real waiting is involved. A parameterized table covers the verdict, error text and wait of
 * single answers, while separate tests cover header lines, the choice of pause and JSON
 * validation. Many cases sit in pairs on either side of a limit, such as nine and ten digits or 64
 * and 65 levels, so moving a limit breaks one of them.
 */
#include "internal/datautil/druid_attempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ids::datautil {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using Outcome = Attempt::Outcome;

// `error` is pasted in unescaped, so it must hold no quote or backslash, or the result stops being
// the intended JSON.
std::string DruidError(const std::string& error) {
  return R"({"error":")" + error + R"(","errorMessage":"boom","errorClass":"x","host":null})";
}

// Brackets nested `depth` levels deep: Nested(2) is "[[]]".
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct AnswerCase {
  std::string name;
  long status;
  std::string retryAfter;
  std::string body;
  Outcome outcome;
  std::string error;
  // Empty when the attempt must carry no wait, so that the pause falls to the back-off.
  std::optional<milliseconds> wait;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// whole struct, whose bodies can be long or hold a NUL.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class JudgeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(JudgeAnswerTest, Cases) {
  const AnswerCase& c = GetParam();
  const Attempt got = JudgeAnswer(c.status, c.retryAfter, c.body);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(got.retry_after, c.wait);
  // A failed attempt leaves `body` empty; its text shows up only as the quote in `error`.
  EXPECT_EQ(got.body, c.outcome == Outcome::kSuccess ? c.body : "");
}

// In the depth cases the outer object is a level too: Nested(63) inside it makes 64 levels and is
// read, Nested(64) makes 65 and is not, so the same final error is retried. The case names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, JudgeAnswerTest,
    ::testing::Values(
        AnswerCase{"OkIsTheAnswerWhateverItHolds", 200, "5", "<html>", Outcome::kSuccess, "", {}},
        AnswerCase{"UnavailableIsRetried", 503, "", "", Outcome::kRetry, "status 503", {}},
        AnswerCase{"ErrorAnswerIsQuotedTrimmed",
                   500,
                   "",
                   " \r\n" + DruidError("Query timeout"),
                   Outcome::kRetry,
                   "status 500: " + DruidError("Query timeout"),
                   {}},
        AnswerCase{"CancelledEndsTheQuery",
                   500,
                   "",
                   DruidError("Query cancelled") + "\n",
                   Outcome::kGiveUp,
                   "status 500: " + DruidError("Query cancelled"),
                   {}},
        AnswerCase{"FinalErrorMustBeText",
                   400,
                   "",
                   R"({"error":["Query cancelled"]})",
                   Outcome::kRetry,
                   R"(status 400: {"error":["Query cancelled"]})",
                   {}},
        AnswerCase{"FinalErrorNestedTooDeepIsNotRead",
                   400,
                   "",
                   R"({"error":"Query cancelled","x":)" + Nested(64) + "}",
                   Outcome::kRetry,
                   (R"(status 400: {"error":"Query cancelled","x":)" + Nested(64) + "}"),
                   {}},
        AnswerCase{"FinalErrorAtTheDepthBoundIsRead",
                   400,
                   "",
                   R"({"error":"Query cancelled","x":)" + Nested(63) + "}",
                   Outcome::kGiveUp,
                   (R"(status 400: {"error":"Query cancelled","x":)" + Nested(63) + "}"),
                   {}},
        AnswerCase{"FinalErrorBeforeANulIsNotRead",
                   500,
                   "",
                   DruidError("Query cancelled") + std::string(1, '\0'),
                   Outcome::kRetry,
                   "status 500: " + DruidError("Query cancelled") + std::string(1, '\0'),
                   {}},
        AnswerCase{"LongAnswerIsQuotedInPart",
                   502,
                   "",
                   std::string(600, 'x'),
                   Outcome::kRetry,
                   "status 502: " + std::string(kMaxQuotedBody, 'x'),
                   {}},
        AnswerCase{"TooManyRequestsWaitsWholeSeconds", 429, "7", "", Outcome::kRetry, "status 429",
                   7000ms},
        AnswerCase{"NineDigitsAreAWait", 429, "999999999", "", Outcome::kRetry, "status 429",
                   milliseconds(999999999000)},
        AnswerCase{"TenDigitsAreNone", 429, "1000000000", "", Outcome::kRetry, "status 429", {}},
        AnswerCase{"DateIsNone",
                   429,
                   "Wed, 21 Oct 2015 07:28:00 GMT",
                   "",
                   Outcome::kRetry,
                   "status 429",
                   {}},
        AnswerCase{"SignIsNone", 429, "+5", "", Outcome::kRetry, "status 429", {}},
        AnswerCase{"RetryAfterCountsOnlyAfterTooManyRequests",
                   503,
                   "7",
                   "",
                   Outcome::kRetry,
                   "status 503",
                   {}}),
    [](const auto& p) { return p.param.name; });

TEST(JudgeAnswerTest, EveryFinalDruidErrorEndsTheQuery) {
  // Spelled out again because the list in the source file has internal linkage; an error added
  // there needs adding here too.
  for (const std::string error :
       {"Query cancelled", "Plan validation failed", "Unsupported operation", "SQL parse failed",
        "Unknown exception"}) {
    EXPECT_EQ(JudgeAnswer(400, "", DruidError(error)).outcome, Outcome::kGiveUp) << error;
    // One extra period is enough to turn the verdict, which pins the match to the whole text
    // rather than a prefix.
    EXPECT_EQ(JudgeAnswer(400, "", DruidError(error + ".")).outcome, Outcome::kRetry) << error;
  }
}

// The lines of one exchange as libcurl hands them to the header callback, a redirect first.
TEST(NoteHeaderLineTest, KeepsTheRetryAfterOfTheLastAnswer) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // The rows cover a plain value, another letter case with blanks, a repeated header where the
  // later one wins, a redirect whose value must not leak into the answer after it, and names that
  // merely contain "Retry-After".
  const std::vector<Case> cases = {
      {{"HTTP/1.1 429 Too Many Requests\r\n", "Retry-After: 7\r\n", "\r\n"}, "7"},
      {{"HTTP/1.1 429\r\n", "retry-after:\t 12 \r\n"}, "12"},
      {{"HTTP/1.1 429\r\n", "Retry-After: 1\r\n", "Retry-After: 2\r\n"}, "2"},
      {{"HTTP/1.1 307\r\n", "Retry-After: 5\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 429\r\n",
        "\r\n"},
       ""},
      {{"HTTP/1.1 429\r\n", "X-Retry-After: 9\r\n", "Retry-After-Not: 9\r\n"}, ""},
  };
  for (const Case& c : cases) {
    // Starting from a leftover value shows that the status line clears it; the rows that want an
    // empty string would otherwise end with "stale".
    std::string kept = "stale";
    for (const std::string& line : c.lines) NoteHeaderLine(line, kept);
    EXPECT_EQ(kept, c.want) << ::testing::PrintToString(c.lines);
  }
}

TEST(RetryWaitTest, RetryAfterIsCappedAndBackoffOtherwise) {
  Attempt busy = JudgeAnswer(429, "999999999", "");
  // 999999999 seconds is cut to the 10 s cap.
  EXPECT_EQ(RetryWait(busy, 400ms, 10s), 10s);
  busy = JudgeAnswer(429, "2", "");
  EXPECT_EQ(RetryWait(busy, 400ms, 10s), 2s);
  // A cap of zero yields no pause at all; it does not switch to the back-off.
  EXPECT_EQ(RetryWait(busy, 400ms, 0ms), 0ms);
  // Text that is not a number leaves the wait unset, and a 503 has its "2" ignored, so both end up
  // with the back-off they were given.
  EXPECT_EQ(RetryWait(JudgeAnswer(429, "soon", ""), 400ms, 10s), 400ms);
  EXPECT_EQ(RetryWait(JudgeAnswer(503, "2", ""), 800ms, 10s), 800ms);
}

TEST(DecodeAnswerTest, JsonUpToTheDepthBound) {
  EXPECT_EQ(DecodeAnswer("[]").value(), "[]");
  // The blanks around the value come back too, since the body is checked but never rewritten.
  EXPECT_EQ(DecodeAnswer(" null ").value(), " null ");
  EXPECT_EQ(DecodeAnswer(Nested(64)).value(), Nested(64));
  // The escape is six ordinary characters in the text, not a NUL byte, so it passes.
  EXPECT_EQ(DecodeAnswer(R"(["\u0000"])").value(), R"(["\u0000"])");
  const Result<std::string> deep = DecodeAnswer(Nested(65));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "decoding the answer: nested deeper than 64 levels");
  // The last text needs its explicit length of 6: built from the literal alone it would stop at
  // the NUL and become "[]", which is valid.
  for (const std::string& bad :
       {std::string(), std::string("<html>not json</html>"), std::string("[1,]"),
        std::string("[] []"), std::string("[]\0[1]", 6)}) {
    const Result<std::string> got = DecodeAnswer(bad);
    ASSERT_FALSE(got.ok()) << bad;
    // Only the prefix is compared, as the rest may be the JSON library's own wording.
    EXPECT_THAT(got.error().message, HasSubstr("decoding the answer: ")) << bad;
  }
}

}  // namespace
}  // namespace ids::datautil
