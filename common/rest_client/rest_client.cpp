/*
 * Turns options into settings, and a path into a GET whose outcome is dumped before the caller
 * gets it. Get() resolves the address, opens the handle on first use and runs Perform(), during
 * which OnDebug() gathers the raw headers. Dump() then reads those buffers together with libcurl's
 * figures for the same transfer, so it has to run after Perform() and before the next exchange on
 * the handle. Settings are read when the handle opens and are not consulted again for later
 * requests, apart from the base address.
 */
#include "common/rest_client/rest_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/curl/easy_handle.h"
#include "common/rest_client/exchange_dump.h"
#include "common/text/base64.h"
#include "common/text/trim.h"

namespace ids::restclient {
namespace {

// Counts within the limit on the whole exchange, not on top of it: with a timeout of 5 s, a
// stalled connection ends after 5 s.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;

// "scheme://..." per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool IsAbsoluteUrl(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<ptrdiff_t>(sep), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Maps libcurl's version constant to the text of the dump. libcurl reports 0 when it does not know
// the version, which ends in the empty default.
std::string_view ProtocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "";
  }
}

}  // namespace

// The curl easy handle with what the dump collects during one exchange. It lives on the heap so
// that the callback pointer stays valid when the client is moved.
struct RestClient::Handle {
  // Owns the easy handle, whose debug pointer leads back to this struct. libcurl calls back only
  // during an exchange or the clean-up.
  std::unique_ptr<curl::EasyHandle> easy;
  std::string request_head;
  std::string request_body;
  std::string reply_head;
  std::chrono::system_clock::time_point received_at;

  // A handle with the in-cluster transport presets and the headers and TLS material of `settings`.
  static Result<std::unique_ptr<Handle>> Open(const ClientSettings& settings);
  // One GET exchange with `url`: the reply, or why none came.
  Result<Response> Perform(const std::string& url);
  // The dump of the exchange Perform() just made, whose outcome was `outcome`.
  void Dump(const std::string& url, const Result<Response>& outcome) const;

  // Called by libcurl from inside the exchange. The data has no terminating zero, so the size
  // decides, and one header block can come in several pieces, hence the appending. Informational
  // text, TLS records and the reply body are passed over; the body is collected by the easy handle
  // instead.
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* h = static_cast<Handle*>(user);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        h->request_head.append(data, size);
        break;
      case CURLINFO_DATA_OUT:
        h->request_body.append(data, size);
        break;
      case CURLINFO_HEADER_IN:
        h->reply_head.append(data, size);
        break;
      default:
        break;
    }
    // libcurl requires 0 from this callback.
    return 0;
  }
};

Result<std::unique_ptr<RestClient::Handle>> RestClient::Handle::Open(
    const ClientSettings& settings) {
  curl::EasySetup setup;
  setup.headers = {"Content-Type: application/json", "Accept: application/json"};
  setup.timeout = settings.timeout;
  setup.max_body_bytes = kMaxBodyBytes;
  if (!settings.role_name.empty()) {
    // The line feed is part of the encoded bytes: role "ab" becomes the three bytes "ab\n" and the
    // header value "YWIK".
    const std::string claim = settings.role_name + "\n";
    std::string role = "X-Qel-Roles: ";
    AppendBase64(role, {reinterpret_cast<const uint8_t*>(claim.data()), claim.size()});
    setup.headers.push_back(std::move(role));
  }
  // Only a view is passed on. The settings outlive the call to New(), which has libcurl copy the
  // certificates.
  if (settings.tls.has_value()) setup.ca_pem = settings.tls->ca_pem;
  auto easy = curl::EasyHandle::New(setup);
  if (!easy.ok()) return easy.error();
  auto h = std::make_unique<Handle>();
  // Options from here on add to those New() has already set, such as the header list and the
  // overall time limit.
  h->easy = std::move(easy).value();
  CURL* c = h->easy->get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Every connection makes a full handshake: no TLS session is kept for resumption.
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Switches on libcurl's cookie engine, so that cookies from one reply go out with later requests
  // on this handle.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Handle::OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, h.get());
  // libcurl calls the debug function only in verbose mode. Without it the header buffers would
  // stay empty and the dump would show a request that was answered as one without headers.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  // The CA certificates were handled above; this part concerns only the client's own certificate
  // and key, which are set together.
  if (settings.tls.has_value() && settings.tls->HasClientCertificate()) {
    const TlsConfig& tls = *settings.tls;
    // The blob structs are locals and the settings may move later, so libcurl is told to copy the
    // bytes.
    curl_blob cert{const_cast<char*>(tls.cert_chain_pem.data()), tls.cert_chain_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  return h;
}

Result<Response> RestClient::Handle::Perform(const std::string& url) {
  CURL* c = easy->get();
  // OnDebug() only appends, so leftovers of the last exchange would show up in this one's dump.
  request_head.clear();
  request_body.clear();
  reply_head.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = easy->Perform();
  received_at = std::chrono::system_clock::now();
  // Only a failed transfer is an error. A 404 or 500 reply leaves CURLE_OK and goes on as a
  // Response for the caller to judge.
  if (rc != CURLE_OK) return Error{"Get \"" + url + "\": " + easy->ErrorText(rc)};
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  Response resp;
  resp.status_code = static_cast<int>(code);
  // A code missing from the table keeps its number and the space: 299 gives "299 ".
  resp.status = std::to_string(code) + " " + std::string(StatusText(resp.status_code));
  const std::string& body = easy->body();
  resp.body.assign(body.begin(), body.end());
  return resp;
}

// Fills the dump with views into this handle and `outcome`, not copies; both stay unchanged until
// DumpExchange() returns.
void RestClient::Handle::Dump(const std::string& url, const Result<Response>& outcome) const {
  DumpedExchange exchange;
  exchange.url = url;
  exchange.request_head = request_head;
  exchange.request_body = request_body;
  if (!outcome.ok()) {
    exchange.error = outcome.error().message;
  } else {
    // These figures belong to the handle's latest transfer, and another exchange would overwrite
    // them.
    CURL* c = easy->get();
    long version = 0;
    curl_off_t total_us = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
    exchange.reply = DumpedReply{
        .status = outcome->status,
        .protocol = ProtocolName(version),
        .received_at = received_at,
        .duration = std::chrono::microseconds(total_us),
        .head = reply_head,
        .body = std::string_view(reinterpret_cast<const char*>(outcome->body.data()),
                                 outcome->body.size()),
    };
  }
  DumpExchange(exchange);
}

Option WithBaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The closure owns its copy of the address, so an option can outlive its argument and be applied
  // more than once. An address ending in "//" loses both slashes, which lets ResolveUrl() put
  // exactly one before the path.
  return [url = std::move(url)](ClientSettings& s) { s.base_url = url; };
}

Option WithTlsConfig(TlsConfig config) {
  return [config = std::move(config)](ClientSettings& s) { s.tls = config; };
}

Option WithRoleName(std::string role) {
  return [role = std::move(role)](ClientSettings& s) { s.role_name = role; };
}

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ClientSettings& s) { s.timeout = timeout; };
}

std::string Response::BodyText() const {
  return std::string(
      TrimSpace(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
}

RestClient::RestClient(ClientSettings settings) : settings_(std::move(settings)) {}
// Defined here, where Handle is a complete type, as the unique_ptr needs that to delete it.
RestClient::~RestClient() = default;
// Moves the pointer, not the Handle, so the address libcurl holds for its callback stays valid.
RestClient::RestClient(RestClient&&) noexcept = default;
RestClient& RestClient::operator=(RestClient&&) noexcept = default;

std::string RestClient::ResolveUrl(std::string_view path) const {
  // An absolute URL bypasses the base address, but still goes out with this client's role header
  // and TLS material.
  if (IsAbsoluteUrl(path)) return std::string(path);
  std::string url = settings_.base_url;
  if (path.empty()) return url;
  if (path.front() != '/') url += '/';
  url += path;
  return url;
}

RestClient NewInClusterRestClient(std::initializer_list<Option> options) {
  ClientSettings settings;
  // When two options set the same field, the later one wins.
  for (const Option& option : options) option(settings);
  return RestClient(std::move(settings));
}

Result<Response> RestClient::Get(std::string_view path) {
  const std::string url = ResolveUrl(path);
  // A failed opening leaves the handle empty, so the next call tries again. Once open it is kept
  // even after a failed exchange.
  if (!handle_) {
    Result<std::unique_ptr<Handle>> opened = Handle::Open(settings_);
    if (!opened.ok()) return Error{"Get \"" + url + "\": " + opened.error().message};
    handle_ = std::move(opened).value();
  }
  Result<Response> outcome = handle_->Perform(url);
  // Runs for failures too, where the dump shows the error text in place of a reply. A handle that
  // could not be opened returns earlier and leaves no dump.
  handle_->Dump(url, outcome);
  return outcome;
}

std::string_view StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A plain scan of a short table. The returned view points to a string literal and so stays valid
  // for the whole run.
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

}  // namespace ids::restclient
