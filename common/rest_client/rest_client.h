#pragma once

// HTTP client preset for REST services inside the cluster: JSON content headers, the role claim
// header, a dump of every exchange to standard error (with the control characters of headers and
// bodies escaped), and per-service options for the base address and TLS material. Each lookup
// makes its own client and drops it afterwards; a client keeps its connection and cookies between
// its own requests. A client is used from one thread.
//
// Transport: connection set-up limited to 30 s, TCP keep-alive probes every 30 s, HTTP/2 when
// the server offers it over TLS, proxies from the standard environment variables, no retries, no
// redirects followed. A whole exchange is limited to 30 s by default (WithTimeout changes it), so
// that a server that accepts and never answers cannot hold a worker forever. Answers are taken
// as sent (no content decoding asked for) and up to kMaxBodyBytes; a longer one is a failed
// exchange.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "common/tls/tls_material.h"

namespace ids::restclient {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
// The site list and the zone document are a few hundred bytes.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// What the options set; a client is fully described by it.
struct ClientSettings {
  std::string base_url;          // without trailing "/"
  std::optional<TlsConfig> tls;  // none: the system trust store, no client certificate
  std::string role_name;         // empty: no role header
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

using Option = std::function<void(ClientSettings&)>;

// Stores `url` without its trailing "/" characters.
Option WithBaseUrl(std::string url);
// Trusts exactly the CA certificates of `config` and presents its client certificate, if any.
Option WithTlsConfig(TlsConfig config);
// Claims `role` towards the server ("X-Qel-Roles": Base64 of the role and a line feed).
Option WithRoleName(std::string role);
// Limits one whole exchange (connection, request and reply).
Option WithTimeout(std::chrono::milliseconds timeout);

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found": code and the standard reason phrase
  std::vector<uint8_t> body;

  // The body as text, blank characters (ASCII and Unicode white space) trimmed at both ends.
  std::string BodyText() const;
};

class RestClient {
 public:
  explicit RestClient(ClientSettings settings);
  ~RestClient();
  RestClient(RestClient&&) noexcept;
  RestClient& operator=(RestClient&&) noexcept;

  const ClientSettings& Settings() const { return settings_; }

  // The address a request for `path` goes to: an absolute URL as given, the base address for the
  // empty path, else the base address, "/" unless `path` starts with one, and `path`.
  std::string ResolveUrl(std::string_view path) const;

  // One GET exchange. A reply with any status is a Response; an error means no reply was
  // obtained (bad address, name resolution, connection, TLS, time limit or transport failure) or
  // its body went past kMaxBodyBytes.
  Result<Response> Get(std::string_view path);

 private:
  struct Handle;

  ClientSettings settings_;
  std::unique_ptr<Handle> handle_;  // made at the first request, reused for the next ones
};

// A client with the in-cluster presets and `options` applied in order.
RestClient NewInClusterRestClient(std::initializer_list<Option> options = {});

// The standard reason phrase of an HTTP status code; empty for unknown codes.
std::string_view StatusText(int code);

}  // namespace ids::restclient
