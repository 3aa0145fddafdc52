#pragma once

// The dump of one exchange to standard error: the request as it was sent, then the reply or why
// none came. Values of secret headers (credentials, cookies) are hidden.

#include <chrono>
#include <optional>
#include <string_view>

namespace ids::restclient {

// What the dump shows of a reply.
struct DumpedReply {
  std::string_view status;    // "404 Not Found"
  std::string_view protocol;  // "HTTP/1.1"; empty when unknown
  std::chrono::system_clock::time_point received_at;
  std::chrono::microseconds duration{0};  // the whole exchange
  std::string_view head;                  // the raw header block
  std::string_view body;
};

struct DumpedExchange {
  std::string_view url;
  std::string_view request_head;  // the raw header block as sent; empty when nothing was sent
  std::string_view request_body;
  std::optional<DumpedReply> reply;
  std::string_view error;  // why no reply came, when none did
};

void DumpExchange(const DumpedExchange& exchange);

}  // namespace ids::restclient
