#pragma once

// A libcurl easy handle with the set-up that every HTTP client of ours shares: libcurl's
// process-wide set-up done once, request headers in the caller's order, http and https only, no
// signals, a time limit on the whole exchange, TLS 1.2 or later, trust in the given CAs alone, and
// the body and error text of each exchange collected, the body up to a bound. Each client sets its
// own options on top.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace ids::curl {

struct EasySetup {
  std::vector<std::string> headers;        // request header lines, sent in this order
  std::chrono::milliseconds timeout{0};    // one whole exchange; 0: no limit
  std::optional<std::string_view> ca_pem;  // trusted CA certificates; none: the system store
  // Bytes of answer body kept, counted as libcurl hands them over (after any decoding it does),
  // so neither a long answer nor a compression bomb can take the memory. Beyond it the exchange
  // fails with CURLE_WRITE_ERROR and BodyTooLarge() holds.
  size_t max_body_bytes = 0;
};

class EasyHandle {
 public:
  // Fails only when libcurl cannot make a handle. On the heap, as libcurl keeps pointers into it.
  static Result<std::unique_ptr<EasyHandle>> New(const EasySetup& setup);

  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return easy_; }

  // One exchange with the options set so far; the body and error text of the last one go first.
  CURLcode Perform();

  // The body of the answer to the last exchange.
  std::string& body() { return body_; }

  // The last exchange was cut off because its body went past max_body_bytes.
  bool BodyTooLarge() const { return body_too_large_; }

  // libcurl's own account of a failed exchange when it left one, else the text of `rc`.
  std::string ErrorText(CURLcode rc) const;

 private:
  EasyHandle() = default;

  static size_t OnBody(char* data, size_t size, size_t count, void* user);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  size_t max_body_bytes_ = 0;
  bool body_too_large_ = false;
  std::string body_;
};

}  // namespace ids::curl
