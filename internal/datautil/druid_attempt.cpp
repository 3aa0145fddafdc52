/*
 * Judges one finished HTTP exchange with Druid without touching the transport. Header lines are
 * fed in first, leaving the last answer's Retry-After text; that text, the status and the body
 * then become an Attempt, from which the next pause is computed. A 200 body passes through
 * unchecked at that stage and is validated as JSON separately, by DecodeAnswer. Nothing is shared
 * between calls except the string the caller passes for the header value.
 */
#include "internal/datautil/druid_attempt.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text/equal_fold.h"
#include "common/text/json_depth.h"
#include "common/text/trim.h"

namespace ids::datautil {
namespace {

// Failures that Druid reports for a query that would fail the same way again.
constexpr std::array<std::string_view, 5> kFinalDruidErrors = {
    "Query cancelled", "Plan validation failed", "Unsupported operation", "SQL parse failed",
    "Unknown exception"};

// Trimmed off header values and error answers.
constexpr std::string_view kBlanks = " \t\r\n";

// A Retry-After value in whole seconds; dates and anything else do not count.
std::optional<std::chrono::milliseconds> RetryAfterSeconds(std::string_view value) {
  // Nine digits at most keep both the sum and its conversion to milliseconds in range: "999999999"
  // becomes 999999999000 ms.
  if (value.empty() || value.size() > 9) return std::nullopt;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

// True when Druid's error answer names a failure that retrying cannot mend.
bool FinalDruidError(std::string_view body) {
  if (JsonNestsDeeper(body) || JsonHoldsNul(body)) return false;
  // Malformed text gives a discarded value instead of an exception; that is not an object, so a
  // proxy's HTML page is retried.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return false;
  auto it = answer.find("error");
  if (it == answer.end() || !it->is_string()) return false;
  const auto& error = it->get_ref<const std::string&>();
  return std::find(kFinalDruidErrors.begin(), kFinalDruidErrors.end(), error) !=
         kFinalDruidErrors.end();
}

}  // namespace

void NoteHeaderLine(std::string_view line, std::string& retry_after) {
  if (line.starts_with("HTTP/")) {
    retry_after.clear();
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Retry-After")) {
    // The trimming also takes the line ending: "retry-after:\t 12 \r\n" leaves "12".
    retry_after = Trim(line.substr(colon + 1), kBlanks);
  }
}

Attempt JudgeAnswer(long status, std::string_view retry_after, std::string body) {
  Attempt attempt;
  if (status == 200) {
    attempt.outcome = Attempt::Outcome::kSuccess;
    attempt.body = std::move(body);
    return attempt;
  }
  // A view into `body`, which must therefore stay unmoved on this path.
  const std::string_view answer = Trim(body, kBlanks);
  attempt.error = "status " + std::to_string(status);
  if (!answer.empty()) {
    attempt.error += ": ";
    attempt.error += answer.substr(0, kMaxQuotedBody);
  }
  // Judged on the whole trimmed answer, not on the shortened quote, which may no longer parse.
  attempt.outcome = FinalDruidError(answer) ? Attempt::Outcome::kGiveUp : Attempt::Outcome::kRetry;
  if (status == 429) attempt.retry_after = RetryAfterSeconds(retry_after);
  return attempt;
}

std::chrono::milliseconds RetryWait(const Attempt& attempt, std::chrono::milliseconds backoff,
                                    std::chrono::milliseconds max_retry_after) {
  // Presence decides, not size: a Retry-After of 0 gives a zero wait, not the back-off.
  return attempt.retry_after.has_value() ? std::min(*attempt.retry_after, max_retry_after)
                                         : backoff;
}

Result<std::string> DecodeAnswer(std::string body) {
  if (JsonNestsDeeper(body)) {
    return Error{"decoding the answer: nested deeper than " + std::to_string(kMaxJsonDepth) +
                 " levels"};
  }
  if (JsonHoldsNul(body)) return Error{"decoding the answer: a NUL byte, which no JSON text holds"};
  if (!nlohmann::json::accept(body)) {
    // Parsed once more only to obtain the parser's description of the fault.
    try {
      const nlohmann::json ignored = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return Error{std::string("decoding the answer: ") + e.what()};
    }
  }
  // Handed back byte for byte, surrounding blanks included.
  return body;
}

}  // namespace ids::datautil
