#pragma once

// How the admin endpoint answers the requests of a connection, apart from its sockets and
// threads: what a request may send, when its head is complete, the routes, the methods served,
// ranges ignored, and whether the connection may carry another request. The endpoint hands it
// each request once the head has arrived; tests and fuzzing hand it bytes.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/admin/admin_server.h"

namespace ids::admin {

// What one request may send: its line, headers and body together. httplib 0.11 bounds each header
// line only after buffering all of it and does not bound their number, so the limit is kept by
// the endpoint, in the stream it reads from. Probes and scrapes send a few hundred bytes.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A connection serves a few requests, then closes; it waits this long for the next one.
inline constexpr std::size_t kKeepAliveMaxRequests = 10;
inline constexpr std::chrono::seconds kKeepAliveTimeout{2};

// Whether `received` holds a request's whole head, which ends at an empty line: httplib skips
// lines without CR but ends the head at "\r\n" alone. `searched` is how much of `received` the
// calls before looked at (0 for a new head), so that a client sending a byte at a time costs no
// more than one sending it all.
bool HeadComplete(std::string_view received, std::size_t& searched);

class AdminRoutes : public httplib::Server {
 public:
  explicit AdminRoutes(AdminHandlers handlers);

  // Reads one request from `stream`, whose head has arrived, and writes its answer; `last` makes
  // it the connection's last. True when the connection may carry another request.
  bool Answer(httplib::Stream& stream, bool last);
};

}  // namespace ids::admin
