#include "common/rest_client/rest_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/rest_client/curl_global.h"
#include "common/text/equal_fold.h"

namespace ids::restclient {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "scheme://..." per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool IsAbsoluteUrl(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<ptrdiff_t>(sep), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Decodes the UTF-8 sequence at the start of `s`; 0 in `len` when it is not valid.
char32_t DecodeRune(std::string_view s, size_t& len) {
  len = 0;
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  size_t need;
  char32_t r;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < need) return 0;
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[need] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  len = need;
  return r;
}

// White space as Unicode defines it (Go's unicode.IsSpace).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Header values that must not reach the dump.
bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

// Appends the header lines of a raw header block behind a tab, with secret values hidden. Start
// lines ("GET / HTTP/1.1", "HTTP/1.1 200 OK") are left out: the dump shows them on their own.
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
      out += line.substr(0, colon + 1);
      out += " [redacted]";
    } else {
      out += line;
    }
    out += '\n';
  }
}

void AppendBody(std::string& out, std::string_view body) {
  if (body.empty()) {
    out += "***** NO CONTENT *****\n";
    return;
  }
  out += body;
  if (body.back() != '\n') out += '\n';
}

std::string UtcTime(std::chrono::system_clock::time_point when) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(micros.count() / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ",
                static_cast<long long>(micros.count() % 1'000'000));
  return buf;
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

// The curl easy handle with everything its callbacks fill during one exchange. It lives on the
// heap so that the callback pointers stay valid when the client is moved.
struct RestClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::vector<uint8_t> body;
  std::string request_head;
  std::string request_body;
  std::string reply_head;

  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Handle*>(user);
    h->body.insert(h->body.end(), data, data + size * count);
    return size * count;
  }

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
    error[0] = '\0';
    body.clear();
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
      TrimBlank(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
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
    EnsureCurlGlobalInit();
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    if (h->easy == nullptr) return Error{"Get \"" + url + "\": cannot create a curl handle"};
    CURL* c = h->easy;
    h->headers = curl_slist_append(h->headers, "Content-Type: application/json");
    h->headers = curl_slist_append(h->headers, "Accept: application/json");
    if (!settings_.role_name.empty()) {
      std::string role = "X-Qel-Roles: " + Base64(settings_.role_name + "\n");
      h->headers = curl_slist_append(h->headers, role.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Every connection makes a full handshake: no TLS session is kept for resumption.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Handle::OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, h.get());
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    if (settings_.tls.has_value()) {
      const TlsConfig& tls = *settings_.tls;
      // Debian builds carry a default CA directory too; only the given CAs may be trusted.
      curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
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
  h.BeginExchange();
  curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = curl_easy_perform(h.easy);
  const auto received_at = std::chrono::system_clock::now();

  std::optional<Error> failure;
  Response resp;
  if (rc != CURLE_OK) {
    failure = Error{"Get \"" + url +
                    "\": " + (h.error[0] != '\0' ? std::string(h.error) : curl_easy_strerror(rc))};
  } else {
    long code = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status_code = static_cast<int>(code);
    resp.status = std::to_string(code) + " " + std::string(StatusText(resp.status_code));
    resp.body = std::move(h.body);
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
    curl_easy_getinfo(h.easy, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(h.easy, CURLINFO_TOTAL_TIME_T, &total_us);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fms", static_cast<double>(total_us) / 1000.0);
    dump += "~~~ RESPONSE ~~~\n";
    dump += "STATUS       : " + resp.status + "\n";
    dump += "PROTO        : " + std::string(ProtocolName(version)) + "\n";
    dump += "RECEIVED AT  : " + UtcTime(received_at) + "\n";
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

std::string_view TrimBlank(std::string_view text) {
  size_t len = 0;
  while (!text.empty()) {
    char32_t r = DecodeRune(text, len);
    if (len == 0 || !IsSpace(r)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t r = DecodeRune(text.substr(start), len);
    if (len != text.size() - start || !IsSpace(r)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace ids::restclient
