#pragma once

// What one attempt of a Druid query ended with, judged from the parts of a completed HTTP
// exchange: status, Retry-After header and body. Kept apart from the transport so that every
// answer a peer can send is judged by code that tests and fuzzing reach without a server.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace ids::datautil {

struct Attempt {
  enum class Outcome { kSuccess, kRetry, kGiveUp };

  Outcome outcome = Outcome::kRetry;
  std::string body;   // the answer on success
  std::string error;  // what went wrong otherwise
  // The wait a 429 asked for in whole seconds; none when it named no such wait.
  std::optional<std::chrono::milliseconds> retry_after;
};

// Error answers are quoted in error texts up to this many bytes (a proxy may answer with a page).
inline constexpr size_t kMaxQuotedBody = 512;

// Keeps the Retry-After value of the answer being received: a status line (one per answer, and
// redirects bring several) forgets the value before it, a Retry-After line replaces it.
void NoteHeaderLine(std::string_view line, std::string& retry_after);

// The attempt that an answer with `status`, the kept `retry_after` value and `body` (decoded)
// makes: 200 succeeds; any other status is retried unless Druid's error answer names a failure
// that a retry cannot mend (a cancelled query, a plan validation failure, ...).
Attempt JudgeAnswer(long status, std::string_view retry_after, std::string body);

// The pause before the attempt after `attempt`: the Retry-After wait up to `max_retry_after`,
// else `backoff`.
std::chrono::milliseconds RetryWait(const Attempt& attempt, std::chrono::milliseconds backoff,
                                    std::chrono::milliseconds max_retry_after);

// The body of a 200 answer as the query's result: JSON of any shape that nests no deeper than
// kMaxJsonDepth and holds no NUL byte, or the decoding error.
Result<std::string> DecodeAnswer(std::string body);

}  // namespace ids::datautil
