#pragma once

// libcurl's process-wide set-up, done once by whichever HTTP client comes first.

#include <curl/curl.h>

#include <mutex>

namespace ids {

inline void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace ids
