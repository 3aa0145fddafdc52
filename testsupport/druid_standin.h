#pragma once

// A stand-in for the Druid broker: answers native groupBy queries (POST <any base path>/druid/v2)
// over an in-memory compute inventory, the one datasource kInventoryDataSource. Tests script the
// next replies to inject faults (error statuses, Retry-After, delays, silence, raw, encoded or
// huge bodies) and read back every query received. A latency set with SetLatency delays every
// answer, as a real Druid takes its time. Serves on the HttpServer threads; the inventory is fixed
// at Start, and the script, the latency and the record of queries are guarded by one lock, so any
// thread may set or read them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "testsupport/http_server.h"

namespace ids::testsupport {

inline constexpr std::string_view kInventoryDataSource = "vurn2druid_manager_realization_config";

// One row of the inventory datasource. `time` is the row's __time: RFC 3339, e.g.
// "2024-05-01T10:00:00Z".
struct InventoryRow {
  std::string time;
  std::string mp_uuid;
  std::string site_id;
  std::string config_type;
  std::vector<std::string> ip_addresses;  // multi-valued column
  uint64_t latest_last_modified_time = 0;
};

// A reply given instead of the normal answer. A 200 without a body gives the normal answer (after
// `delay`), so a slow but correct Druid can be scripted too.
struct ScriptedReply {
  int status = 200;
  std::optional<int> retry_after_seconds;  // sent as the "Retry-After" header
  std::string body;    // bytes as they go out; labelled JSON unless `headers` name a Content-Type
  HeaderList headers;  // sent after Retry-After, as given
  // The body goes out this many times in a row, in chunks of unknown total length when `chunked`:
  // an answer far larger than the test holds.
  size_t body_repeats = 1;
  bool chunked = false;
  std::chrono::milliseconds delay{0};
  bool never_answer = false;  // hold the connection without a reply until Stop()
  // Answers every later request as well, until the script is replaced.
  bool every_time = false;

  // `status` with `body` (none when empty) and, when given, a "Retry-After" header.
  static ScriptedReply Reply(int status, std::string body = "",
                             std::optional<int> retry_after_seconds = std::nullopt);
  // `status` with these headers and the bytes of `body`, as they are.
  static ScriptedReply Raw(int status, HeaderList headers, std::string body);
  // The normal answer after `delay`.
  static ScriptedReply Delayed(std::chrono::milliseconds delay);
  // No reply until Stop().
  static ScriptedReply Silent();
};

struct RecordedQuery {
  std::string path;
  std::string body;
  std::string query_id;  // context.queryId, empty when the body has none
  HeaderList headers;
  int status = 0;  // status answered; 0 when scripted never to answer

  // The value of the first header called `name`, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Reads a JSON array of row objects with the members "__time", "mp_uuid", "site_id",
// "config_type", "ip_addresses" (array of texts) and "latest_last_modified_time".
Result<std::vector<InventoryRow>> LoadInventoryFile(const std::string& path);

// The answer of Druid to `query` over `rows` as the inventory datasource: a JSON array of groupBy
// rows. An error for a query that is malformed or uses a feature the stand-in does not have; its
// message is what Druid's error answer carries.
Result<nlohmann::json> EvaluateQuery(const nlohmann::json& query,
                                     const std::vector<InventoryRow>& rows);

class DruidStandin {
 public:
  // Serves `rows` on `host`:`port` (a free port when 0), over TLS when `tls` is given. Fails on a
  // row whose time is not RFC 3339, and when the server cannot start.
  static Result<std::unique_ptr<DruidStandin>> Start(std::vector<InventoryRow> rows,
                                                     std::optional<ServerTls> tls,
                                                     uint16_t port = 0,
                                                     const std::string& host = "127.0.0.1");

  ~DruidStandin();
  DruidStandin(const DruidStandin&) = delete;
  DruidStandin& operator=(const DruidStandin&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>" (or http), without a final "/".
  std::string BaseUrl() const;

  // Replaces the script: the next requests get these replies in order, later ones normal answers.
  // A reply marked `every_time` stays, and answers every request from its turn on.
  void Script(std::vector<ScriptedReply> replies);
  // Every answer, normal or scripted, waits this long (0 at start) before it is sent, on top of a
  // scripted delay. Applies to requests that arrive after the call.
  void SetLatency(std::chrono::milliseconds latency);
  // Every request received so far, in order of arrival.
  std::vector<RecordedQuery> Queries() const;

  void Stop();

 private:
  explicit DruidStandin(std::vector<InventoryRow> rows);

  HttpResponse Handle(const HttpRequest& request);

  const std::vector<InventoryRow> rows_;

  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::chrono::milliseconds latency_{0};
  std::vector<RecordedQuery> queries_;

  // Last, so that its threads are stopped before the state they use goes away.
  std::unique_ptr<HttpServer> server_;
};

}  // namespace ids::testsupport
