// The Druid client's judgement of an answer: status, Retry-After and body as libcurl hands them
// over (header lines one by one, redirects included, then the decoded body), through
// NoteHeaderLine, JudgeAnswer, RetryWait and DecodeAnswer. Each result is compared with a model
// written from the client's rules: only 200 succeeds; Druid's final errors end the query; any
// other answer is retried, quoted in part; a 429 waits its Retry-After in whole seconds, never
// longer than the cap.
//
// Input: header lines up to the first empty line that no status line follows (the status is the
// code of the last "HTTP/x NNN" line, 0 without one), then the body.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/json_model.h"
#include "internal/datautil/druid_attempt.h"

namespace {

using ids::datautil::Attempt;
using std::chrono::milliseconds;

constexpr milliseconds kBackoff{3000};
constexpr milliseconds kMaxRetryAfter{10000};
constexpr size_t kMaxJsonDepth = 64;

constexpr std::array<std::string_view, 5> kFinal = {"Query cancelled", "Plan validation failed",
                                                    "Unsupported operation", "SQL parse failed",
                                                    "Unknown exception"};

std::string_view Strip(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  while (!s.empty() && kBlanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsRetryAfter(std::string_view name) {
  constexpr std::string_view kName = "retry-after";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(name[i]) != kName[i]) return false;
  }
  return true;
}

// The code of a status line "HTTP/<version> NNN ...", as libcurl reads it.
std::optional<long> StatusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  long code = 0;
  for (char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::optional<milliseconds> WholeSeconds(std::string_view value) {
  if (value.empty() || value.size() > 9) return std::nullopt;
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::stoll(std::string(value)));
}

// Druid's error object naming a failure that a retry cannot mend.
bool FinalError(std::string_view answer) {
  const auto doc = ids::fuzz::ParseWithin(answer, kMaxJsonDepth);
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find("error");
  return it != doc->end() && it->is_string() &&
         std::find(kFinal.begin(), kFinal.end(), it->get<std::string>()) != kFinal.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The header lines, as the header callback gets them, and the model's reading of them.
  std::string kept;
  std::string model_kept;
  long status = 0;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? end : end + 1);
    input.remove_prefix(line.size());
    ids::datautil::NoteHeaderLine(line, kept);
    // The end of an answer's head; a redirect's answer brings the next one.
    if (line.find_first_not_of("\r\n") == std::string_view::npos && !input.starts_with("HTTP/")) {
      break;
    }
    if (const std::optional<long> code = StatusOf(line)) {
      status = *code;
      model_kept.clear();
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && IsRetryAfter(line.substr(0, colon))) {
      model_kept = Strip(line.substr(colon + 1));
    }
  }
  FUZZ_CHECK(kept == model_kept, "Retry-After kept as '" + kept + "', want '" + model_kept + "'");
  const std::string body(input);

  const Attempt attempt = ids::datautil::JudgeAnswer(status, kept, body);
  if (status == 200) {
    FUZZ_CHECK(attempt.outcome == Attempt::Outcome::kSuccess, "a 200 answer failed");
    FUZZ_CHECK(attempt.body == body, "the answer's body changed");
    FUZZ_CHECK(attempt.error.empty() && !attempt.retry_after, attempt.error);
    const ids::Result<std::string> decoded = ids::datautil::DecodeAnswer(body);
    const bool json = ids::fuzz::ParseWithin(body, kMaxJsonDepth).has_value();
    FUZZ_CHECK(decoded.ok() == json,
               decoded.ok() ? "not JSON, or too deep, and taken" : decoded.error().message);
    if (decoded.ok()) FUZZ_CHECK(*decoded == body, "the decoded answer changed");
    return 0;
  }

  const std::string_view answer = Strip(body);
  std::string want_error = "status " + std::to_string(status);
  if (!answer.empty()) {
    want_error += ": ";
    want_error += answer.substr(0, ids::datautil::kMaxQuotedBody);
  }
  FUZZ_CHECK(attempt.error == want_error, attempt.error);
  FUZZ_CHECK(attempt.body.empty(), "a failed attempt kept a body");
  const Attempt::Outcome want_outcome =
      FinalError(answer) ? Attempt::Outcome::kGiveUp : Attempt::Outcome::kRetry;
  FUZZ_CHECK(attempt.outcome == want_outcome, want_error);

  const std::optional<milliseconds> want_wait =
      status == 429 ? WholeSeconds(model_kept) : std::nullopt;
  FUZZ_CHECK(attempt.retry_after == want_wait, "Retry-After '" + model_kept + "'");
  const milliseconds wait = ids::datautil::RetryWait(attempt, kBackoff, kMaxRetryAfter);
  FUZZ_CHECK(wait == (want_wait ? std::min(*want_wait, kMaxRetryAfter) : kBackoff),
             std::to_string(wait.count()) + " ms after Retry-After '" + model_kept + "'");
  FUZZ_CHECK(wait <= std::max(kBackoff, kMaxRetryAfter), "a wait over the cap");
  return 0;
}
