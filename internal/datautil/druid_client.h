#pragma once

// The Druid native-query client: POSTs compact query texts to <base>/druid/v2 over HTTP(S) with
// libcurl and retries failed attempts. One client is shared by all record threads of a worker;
// each exchange borrows a curl handle from a small pool (the lock covers only taking and giving
// back a handle), and the handles keep their connections open for the next exchange.
//
// Retries: 6 attempts in all, waits of 100 ms doubling up to 3 s between them; after a 429 with
// "Retry-After: N" the wait is N seconds, up to a cap. Transport errors are retried, except too
// many redirects, an unsupported scheme (a redirect from https to http included), a server
// certificate of an unknown authority and an answer over the size bound (the same query would
// bring the same answer). Any status other than 200 is retried unless Druid's error answer
// reports a failure that a retry cannot mend (a cancelled query, a plan validation failure, ...).
// A 200 answer that nests deeper than kMaxJsonDepth is refused like one that is not JSON.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/result/result.h"
#include "common/tls/tls_material.h"
#include "internal/datautil/druid_attempt.h"

namespace ids::datautil {

// Pauses the calling thread between attempts; tests record the waits instead of sleeping.
using WaitFunction = clock::Pause;

// Connection, request and reading of the answer, per attempt.
inline constexpr std::chrono::milliseconds kDruidAttemptTimeout{15000};

// An owner row of an answer is about 175 bytes (240 with real identifiers), and an address has
// one row per owner; the bound leaves room for batches of many thousands of addresses.
inline constexpr size_t kDefaultMaxDruidAnswerBytes = size_t{16} << 20;
// A few seconds above the longest back-off wait.
inline constexpr std::chrono::milliseconds kDefaultMaxRetryAfter{10000};

struct DruidLimits {
  size_t max_answer_bytes = kDefaultMaxDruidAnswerBytes;  // body after decoding, any status
  std::chrono::milliseconds max_retry_after = kDefaultMaxRetryAfter;
};

class DruidClient {
 public:
  // `base_url` must be an absolute address; "/" is appended when missing and "druid/v2" follows.
  // Only the CA certificates of `tls` are trusted. An empty `wait` sleeps. Once the address is
  // https, redirects may lead to https only; a plain http address is logged as a warning.
  static Result<std::unique_ptr<DruidClient>> New(std::string_view base_url, TlsConfig tls,
                                                  WaitFunction wait, DruidLimits limits = {});

  ~DruidClient();
  DruidClient(const DruidClient&) = delete;
  DruidClient& operator=(const DruidClient&) = delete;

  // Sends `query` (compact JSON text) and gives back the body of the 200 answer once it has been
  // checked to be JSON. Safe to call from many threads at once.
  Result<std::string> Query(std::string_view query);

 private:
  struct Handle;

  DruidClient(std::string query_url, bool https, TlsConfig tls, WaitFunction wait,
              DruidLimits limits);

  Result<std::unique_ptr<Handle>> TakeHandle();
  void GiveBack(std::unique_ptr<Handle> handle);
  Attempt Exchange(Handle& handle, std::string_view query);

  std::string query_url_;  // <base>/druid/v2
  bool https_;
  TlsConfig tls_;
  WaitFunction wait_;
  DruidLimits limits_;

  std::mutex pool_lock_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by pool_lock_
};

}  // namespace ids::datautil
