#include "common/rest_client/rest_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/curl/easy_handle.h"
#include "common/text/base64.h"
#include "common/text/equal_fold.h"
#include "common/text/escape_controls.h"
#include "common/text/trim.h"
#include "common/time/utc_text.h"

namespace ids::restclient {
namespace {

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

// Header values that must not reach the dump.
bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

// Appends the header lines of a raw header block behind a tab, with secret values hidden and
// control characters escaped. Start lines ("GET / HTTP/1.1", "HTTP/1.1 200 OK") are left out: the
// dump shows them on their own.
void AppendHeaders(std::string& out, std::string_view block) {
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(' ') < colon) continue;
    out += '\t';
    if (IsSecretHeader(line.substr(0, colon))) {
      AppendControlsEscaped(out, line.substr(0, colon + 1));
      out += " [redacted]";
    } else {
      AppendControlsEscaped(out, line);
    }
    out += '\n';
  }
}

// The body on one line: the server's text must not end the dump or forge lines of the log.
void AppendBody(std::string& out, std::string_view body) {
  if (body.empty()) {
    out += "***** NO CONTENT *****\n";
    return;
  }
  AppendControlsEscaped(out, body);
  out += '\n';
}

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

void WriteToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The curl easy handle with what the dump collects during one exchange. It lives on the heap so
// that the callback pointer stays valid when the client is moved.
struct RestClient::Handle {
  std::unique_ptr<curl::EasyHandle> easy;
  std::string request_head;
  std::string request_body;
  std::string reply_head;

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
    return 0;
  }

  void BeginExchange() {
    request_head.clear();
    request_body.clear();
    reply_head.clear();
  }
};

Option WithBaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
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
RestClient::~RestClient() = default;
RestClient::RestClient(RestClient&&) noexcept = default;
RestClient& RestClient::operator=(RestClient&&) noexcept = default;

std::string RestClient::ResolveUrl(std::string_view path) const {
  if (IsAbsoluteUrl(path)) return std::string(path);
  std::string url = settings_.base_url;
  if (path.empty()) return url;
  if (path.front() != '/') url += '/';
  url += path;
  return url;
}

RestClient NewInClusterRestClient(std::initializer_list<Option> options) {
  ClientSettings settings;
  for (const Option& option : options) option(settings);
  return RestClient(std::move(settings));
}

Result<Response> RestClient::Get(std::string_view path) {
  const std::string url = ResolveUrl(path);
  if (!handle_) {
    curl::EasySetup setup;
    setup.headers = {"Content-Type: application/json", "Accept: application/json"};
    setup.timeout = settings_.timeout;
    setup.max_body_bytes = kMaxBodyBytes;
    if (!settings_.role_name.empty()) {
      const std::string claim = settings_.role_name + "\n";
      std::string role = "X-Qel-Roles: ";
      AppendBase64(role, {reinterpret_cast<const uint8_t*>(claim.data()), claim.size()});
      setup.headers.push_back(std::move(role));
    }
    if (settings_.tls.has_value()) setup.ca_pem = settings_.tls->ca_pem;
    auto easy = curl::EasyHandle::New(setup);
    if (!easy.ok()) return Error{"Get \"" + url + "\": " + easy.error().message};
    auto h = std::make_unique<Handle>();
    h->easy = std::move(easy).value();
    CURL* c = h->easy->get();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Every connection makes a full handshake: no TLS session is kept for resumption.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Handle::OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, h.get());
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    if (settings_.tls.has_value()) {
      const TlsConfig& tls = *settings_.tls;
      if (tls.HasClientCertificate()) {
        curl_blob cert{const_cast<char*>(tls.cert_chain_pem.data()), tls.cert_chain_pem.size(),
                       CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      }
    }
    handle_ = std::move(h);
  }

  Handle& h = *handle_;
  CURL* c = h.easy->get();
  h.BeginExchange();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = h.easy->Perform();
  const auto received_at = std::chrono::system_clock::now();

  std::optional<Error> failure;
  Response resp;
  if (rc != CURLE_OK) {
    failure = Error{"Get \"" + url + "\": " + h.easy->ErrorText(rc)};
  } else {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status_code = static_cast<int>(code);
    resp.status = std::to_string(code) + " " + std::string(StatusText(resp.status_code));
    const std::string& body = h.easy->body();
    resp.body.assign(body.begin(), body.end());
  }

  std::string dump =
      "==============================================================================\n"
      "~~~ REQUEST ~~~\n";
  // Without a request head nothing was sent (bad address, refused connection, TLS failure).
  std::string_view request_line =
      std::string_view(h.request_head).substr(0, h.request_head.find('\r'));
  dump += request_line.empty() ? "GET " + url : std::string(request_line);
  dump += "\nHEADERS:\n";
  AppendHeaders(dump, h.request_head);
  dump += "BODY:\n";
  AppendBody(dump, h.request_body);
  dump += "------------------------------------------------------------------------------\n";
  if (failure.has_value()) {
    dump += "~~~ NO RESPONSE ~~~\nERROR        : " + failure->message + "\n";
  } else {
    long version = 0;
    curl_off_t total_us = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fms", static_cast<double>(total_us) / 1000.0);
    dump += "~~~ RESPONSE ~~~\n";
    dump += "STATUS       : " + resp.status + "\n";
    dump += "PROTO        : " + std::string(ProtocolName(version)) + "\n";
    dump += "RECEIVED AT  : " + UtcText(received_at, UtcLayout::kRfc3339Micro) + "\n";
    dump += "TIME DURATION: " + std::string(duration) + "\n";
    dump += "HEADERS      :\n";
    AppendHeaders(dump, h.reply_head);
    dump += "BODY         :\n";
    AppendBody(dump,
               std::string_view(reinterpret_cast<const char*>(resp.body.data()), resp.body.size()));
  }
  dump += "==============================================================================\n";
  WriteToStderr(dump);

  if (failure.has_value()) return *failure;
  return resp;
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
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

}  // namespace ids::restclient
