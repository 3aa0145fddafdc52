#pragma once

// The default site of a worker, fetched from the in-cluster sites service over mutual TLS with
// the Kafka TLS material. Never fails towards its caller: "UNKNOWN" means no site could be had,
// and the caller asks again later. Nothing is kept between calls.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/result/result.h"

namespace ids::sitelookup {

using Pause = clock::Pause;

// What GetDefaultSiteId gives when no site could be had.
inline constexpr std::string_view kUnknownSite = "UNKNOWN";

// Where the sites service is and how to reach it.
struct LookupInputs {
  std::string service_name;     // SiteServiceName
  std::string service_port;     // SiteServicePort
  std::string base_path;        // SiteServiceBasePath, inserted unchanged after the port
  std::string key_file;         // kafka.sslKeyFile
  std::string cert_file;        // kafka.sslCertificateFile
  std::string truststore_file;  // kafka.sslTruststoreFile
  std::string role_name;        // restClient.roleName
};

// Longest site id taken from the sites service, in bytes (a UUID takes 36).
inline constexpr size_t kMaxSiteIdBytes = 256;

// Whether the sites service's `id` can stamp records: not empty, at most kMaxSiteIdBytes, UTF-8
// without control characters. The service names its sites as it likes (UUIDs, names in any
// script), so nothing more is asked of them.
Status CheckSiteId(std::string_view id);

// Asks the sites service: up to five attempts with a 5-second `pause` after each failed one (a
// stopping worker shortens it). A site id that fails CheckSiteId is a failed lookup.
std::string GetDefaultSiteId(const LookupInputs& inputs, const Pause& pause);

// The site that the body of a 200 answer names: the site_id of its first site (possibly empty).
// Fails when the body is no site list or lists no site; the error reads as the log line does.
Result<std::string> DefaultSiteIdFromBody(std::string_view body);

}  // namespace ids::sitelookup
