#pragma once

// The admin endpoint: Prometheus metrics, liveness and readiness over plain HTTP. It runs on
// threads of its own with read and write time-outs, a bounded request size and a bounded number
// of connections; a request is handed to a thread only once its head has arrived, so slow or idle
// clients delay no probe and never hold a worker, the consumer group or a stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result/result.h"

namespace ids::admin {

class AdminHttpServer;  // the HTTP server with our connection handling, in the .cpp

inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kLivenessPath = "/healthz";
inline constexpr std::string_view kReadinessPath = "/readyz";

// What the endpoints answer; each is called on a thread of the endpoint, at any time.
struct AdminHandlers {
  // The metrics in the Prometheus text exposition format, version 0.0.4.
  std::function<std::string()> metrics;
  // Liveness and readiness: true answers 200, false 503. The text is the body of the answer.
  std::function<bool(std::string& why)> live;
  std::function<bool(std::string& why)> ready;
};

struct AdminOptions {
  // 0 asks the system for a free port (tests); Port() tells which.
  uint16_t port = 0;
  // Where to listen: all addresses by default.
  std::string host = "0.0.0.0";
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  // Requests answered at once; connections waiting for their request hold no thread.
  std::size_t threads = 4;
};

class AdminServer {
 public:
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  uint16_t Port() const { return port_; }
  // Stops listening, ends open connections and joins the endpoint's threads. Later calls do
  // nothing.
  void Stop();

 private:
  friend Result<std::unique_ptr<AdminServer>> StartAdminServer(const AdminOptions& options,
                                                               AdminHandlers handlers);
  AdminServer() = default;

  std::unique_ptr<AdminHttpServer> server_;
  std::thread listener_;
  uint16_t port_ = 0;
};

// Binds the port and starts serving; fails when the port cannot be bound.
Result<std::unique_ptr<AdminServer>> StartAdminServer(const AdminOptions& options,
                                                      AdminHandlers handlers);

}  // namespace ids::admin
