#include "internal/admin/admin_routes.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace ids::admin {
namespace {

const std::string kTextType = "text/plain; charset=utf-8";
const std::string kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

void Fail(httplib::Response& res, const std::string& what) {
  res.status = 500;
  res.set_content("internal error: " + what + "\n", kTextType);
}

// Runs a handler; what it throws becomes a 500 rather than httplib's own answer, which copies the
// message into a header.
template <class Fn>
void Guarded(httplib::Response& res, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Fail(res, e.what());
  } catch (...) {
    Fail(res, "unknown exception");
  }
}

void AnswerProbe(const std::function<bool(std::string&)>& probe, httplib::Response& res) {
  std::string why;
  const bool ok = probe(why);
  if (why.empty()) why = ok ? "ok\n" : "unavailable\n";
  res.status = ok ? 200 : 503;
  res.body = std::move(why);
  res.set_header("Content-Type", kTextType);
}

bool KeepsConnection(const httplib::Request& req) {
  // A body we did not read would be taken for the next request.
  if ((req.method != "GET" && req.method != "HEAD") || req.has_header("Content-Length") ||
      req.has_header("Transfer-Encoding")) {
    return false;
  }
  // What httplib takes for the client's wish to close; the answer must then say so too.
  const std::string connection = req.get_header_value("Connection");
  return connection != "close" && (req.version != "HTTP/1.0" || connection == "Keep-Alive");
}

}  // namespace

bool HeadComplete(std::string_view received, std::size_t& searched) {
  constexpr std::string_view kEnd = "\n\r\n";
  const std::size_t from = searched < kEnd.size() ? 0 : searched - (kEnd.size() - 1);
  searched = received.size();
  return received.find(kEnd, from) != std::string_view::npos;
}

AdminRoutes::AdminRoutes(AdminHandlers handlers) {
  Get(std::string(kMetricsPath),
      [h = std::move(handlers.metrics)](const httplib::Request&, httplib::Response& res) {
        Guarded(res, [&] {
          res.body = h();
          res.set_header("Content-Type", kMetricsType);
        });
      });
  Get(std::string(kLivenessPath),
      [h = std::move(handlers.live)](const httplib::Request&, httplib::Response& res) {
        Guarded(res, [&] { AnswerProbe(h, res); });
      });
  Get(std::string(kReadinessPath),
      [h = std::move(handlers.ready)](const httplib::Request&, httplib::Response& res) {
        Guarded(res, [&] { AnswerProbe(h, res); });
      });
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("method not allowed\n", kTextType);
    return HandlerResponse::Handled;
  });
  set_exception_handler([](const httplib::Request&, httplib::Response& res,
                           const std::exception_ptr&) { Fail(res, "request failed"); });
  // httplib refuses a request line or header it cannot parse (400), a target over 8 KiB (414) and
  // a Range it cannot read (416) before the request reaches Answer's set-up, and would offer to
  // keep the connection that Answer then closes.
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 400 || res.status == 414 || res.status == 416) {
      res.set_header("Connection", "close");
    }
    return HandlerResponse::Unhandled;
  }));
  set_payload_max_length(kMaxRequestBytes);
  set_keep_alive_max_count(kKeepAliveMaxRequests);
  set_keep_alive_timeout(kKeepAliveTimeout.count());
}

bool AdminRoutes::Answer(httplib::Stream& stream, bool last) {
  bool closedByClient = false;
  bool keep = false;
  const bool written =
      process_request(stream, last, closedByClient, [&keep](httplib::Request& req) {
        keep = KeepsConnection(req);
        if (!keep) {
          // Tells the client in the answer, which httplib builds from the request.
          req.headers.erase("Connection");
          req.set_header("Connection", "close");
        }
        // Ranges are not served: the whole body always, so no request makes httplib build many
        // parts in memory.
        req.ranges.clear();
        req.headers.erase("Range");
      });
  // Without `keep` the request did not parse or left a body behind: its answer is the last.
  return written && !closedByClient && keep && !last;
}

}  // namespace ids::admin
