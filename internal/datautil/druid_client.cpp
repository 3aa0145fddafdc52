#include "internal/datautil/druid_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

#include "common/clock/cancel.h"
#include "common/curl/easy_handle.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::datautil {
namespace {

constexpr int kMaxAttempts = 6;
constexpr std::chrono::milliseconds kMinRetryWait{100};
constexpr std::chrono::milliseconds kMaxRetryWait{3000};
// Handles kept for reuse beyond this many are closed when given back.
constexpr size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;

// The server's certificate was not issued by a trusted CA (as opposed to, say, a name mismatch
// or an expired certificate, which a retry may get past once the server is fixed).
bool UnknownAuthority(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A curl easy handle with the Retry-After value its header callback keeps. It keeps its
// connection open between exchanges.
struct DruidClient::Handle {
  std::unique_ptr<curl::EasyHandle> easy;
  std::string retry_after;  // of the last answer received (redirects bring several)

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    NoteHeaderLine(std::string_view(data, size * count), static_cast<Handle*>(user)->retry_after);
    return size * count;
  }
};

Result<std::unique_ptr<DruidClient>> DruidClient::New(std::string_view base_url, TlsConfig tls,
                                                      WaitFunction wait, DruidLimits limits) {
  std::string base(base_url);
  if (!base.ends_with('/')) base += '/';
  // The scheme is checked per exchange, where an unsupported one ends the query.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error{"cannot create a URL parser"};
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  // libcurl gives the scheme in lower case.
  const bool https = scheme != nullptr && std::string_view(scheme) == "https";
  const bool http = scheme != nullptr && std::string_view(scheme) == "http";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return Error{"parse \"" + base + "\": not an absolute URL (" + curl_url_strerror(rc) + ")"};
  }
  if (http) {
    utils::Log().Warn("Druid address %v is plain http: queries and answers travel unencrypted",
                      base);
  }
  // A record given up at a hand-over or a stop takes its query's waits with it.
  if (!wait) wait = clock::SleepUnlessCancelled;
  return std::unique_ptr<DruidClient>(
      new DruidClient(base + "druid/v2", https, std::move(tls), std::move(wait), limits));
}

DruidClient::DruidClient(std::string query_url, bool https, TlsConfig tls, WaitFunction wait,
                         DruidLimits limits)
    : query_url_(std::move(query_url)),
      https_(https),
      tls_(std::move(tls)),
      wait_(std::move(wait)),
      limits_(limits) {}

DruidClient::~DruidClient() = default;

Result<std::unique_ptr<DruidClient::Handle>> DruidClient::TakeHandle() {
  {
    std::lock_guard lock(pool_lock_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto easy = curl::EasyHandle::New({
      // No "Expect: 100-continue" round trip for larger queries.
      .headers = {"Accept: application/json", "Content-Type: application/json", "Expect:"},
      .timeout = kDruidAttemptTimeout,
      .ca_pem = tls_.ca_pem,
      .max_body_bytes = limits_.max_answer_bytes,
  });
  if (!easy.ok()) return easy.error();
  auto h = std::make_unique<Handle>();
  h->easy = std::move(easy).value();
  CURL* c = h->easy->get();
  curl_easy_setopt(c, CURLOPT_URL, query_url_.c_str());
  // Once on https, a redirect cannot take the query and its answer to plain text.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_ ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Decoded as it arrives; the body bound counts the decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Straight to Druid, whatever proxy variables the environment holds.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, h.get());
  return h;
}

void DruidClient::GiveBack(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(pool_lock_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Attempt DruidClient::Exchange(Handle& h, std::string_view query) {
  CURL* c = h.easy->get();
  h.retry_after.clear();
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(query.size()));
  // A null pointer would make curl read the body from standard input.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, query.empty() ? "" : query.data());
  const CURLcode rc = h.easy->Perform();

  Attempt attempt;
  if (rc != CURLE_OK) {
    attempt.error = "Post \"" + query_url_ + "\": " + h.easy->ErrorText(rc);
    long verify_result = 0;
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    const bool ends_query =
        rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL ||
        h.easy->BodyTooLarge() ||
        (rc == CURLE_PEER_FAILED_VERIFICATION && UnknownAuthority(verify_result));
    attempt.outcome = ends_query ? Attempt::Outcome::kGiveUp : Attempt::Outcome::kRetry;
    return attempt;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return JudgeAnswer(status, h.retry_after, std::move(h.easy->body()));
}

Result<std::string> DruidClient::Query(std::string_view query) {
  auto handle = TakeHandle();
  if (!handle.ok()) return Error{"Post \"" + query_url_ + "\": " + handle.error().message};
  std::chrono::milliseconds backoff = kMinRetryWait;
  Attempt last;
  int attempts = 0;
  while (true) {
    last = Exchange(**handle, query);
    ++attempts;
    metrics::Service().druidAttempts.Inc();
    if (last.outcome != Attempt::Outcome::kRetry || attempts == kMaxAttempts) break;
    if (clock::WorkCancelled()) {
      last.error += " (retries cut short: the record in hand is given up)";
      break;
    }
    wait_(RetryWait(last, backoff, limits_.max_retry_after));
    backoff = std::min(backoff * 2, kMaxRetryWait);
  }
  GiveBack(std::move(handle).value());

  if (last.outcome != Attempt::Outcome::kSuccess) {
    return Error{"query failed after " + std::to_string(attempts) +
                 (attempts == 1 ? " attempt: " : " attempts: ") + last.error};
  }
  return DecodeAnswer(std::move(last.body));
}

}  // namespace ids::datautil
