/*
 * Builds a configured libcurl handle and runs exchanges on it, collecting the body and error text
 * in the object itself. New() hands libcurl pointers to the object, its error buffer and its
 * header list, so these must stay in place until the handle is cleaned up. Perform() resets the
 * results of the previous exchange before OnBody() fills them again.
 */
#include "common/curl/easy_handle.h"

#include <mutex>

namespace ids::curl {
namespace {

// libcurl's process-wide set-up, done once by whichever client comes first.
void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::unique_ptr<EasyHandle>> EasyHandle::New(const EasySetup& setup) {
  EnsureGlobalInit();
  std::unique_ptr<EasyHandle> h(new EasyHandle());
  h->easy_ = curl_easy_init();
  if (h->easy_ == nullptr) return Error{"cannot create a curl handle"};
  h->max_body_bytes_ = setup.max_body_bytes;
  CURL* c = h->easy_;
  for (const std::string& line : setup.headers) {
    h->headers_ = curl_slist_append(h->headers_, line.c_str());
  }
  // libcurl keeps this pointer without copying the list, which is why the object owns it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers_);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this, libcurl may use process signals for timeouts, which is unsuitable with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (setup.ca_pem.has_value()) {
    // Debian builds carry a default CA directory too; only the given CAs may be trusted.
    curl_blob ca{const_cast<char*>(setup.ca_pem->data()), setup.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->error_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &EasyHandle::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
  return h;
}

EasyHandle::~EasyHandle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  // Freed after the handle that refers to it.
  curl_slist_free_all(headers_);
}

CURLcode EasyHandle::Perform() {
  error_[0] = '\0';
  body_.clear();
  body_too_large_ = false;
  return curl_easy_perform(easy_);
}

std::string EasyHandle::ErrorText(CURLcode rc) const {
  // Asked first, since libcurl would report only a failed write.
  if (body_too_large_) {
    return "answer larger than " + std::to_string(max_body_bytes_) + " bytes, cut off";
  }
  return error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(rc);
}

size_t EasyHandle::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<EasyHandle*>(user);
  const size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
  // held, 2 more fit and 3 end the transfer.
  if (n > h->max_body_bytes_ - h->body_.size()) {
    // Anything but n makes libcurl end the transfer.
    h->body_too_large_ = true;
    return 0;
  }
  h->body_.append(data, n);
  return n;
}

}  // namespace ids::curl
