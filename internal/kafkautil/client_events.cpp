#include "internal/kafkautil/client_events.h"

#include <source_location>
#include <string>
#include <utility>

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 10s;

// librdkafka's text of an offset it resets because the broker refused it:
// "[thrd:main]: <topic> [<partition>]: offset reset (at offset <o>, broker <b>) to ...". With
// auto.offset.reset=earliest this warning is all the application is told.
constexpr std::string_view kOffsetReset = ": offset reset (";

// The same lines are written by librdkafka as log events (a broker's failure, a fatal error) and
// as error events; the error events are the ones we keep.
constexpr std::string_view kBrokerFailure = "FAIL";
constexpr std::string_view kFatal = "FATAL";

metrics::Counter& kindCounter(RdKafka::ErrorCode err) {
  auto& errors = metrics::Service().consumerErrors;
  switch (err) {
    case RdKafka::ERR__AUTO_OFFSET_RESET:
      return errors.offsetReset;
    case RdKafka::ERR__BAD_MSG:
    case RdKafka::ERR__BAD_COMPRESSION:
    case RdKafka::ERR_INVALID_MSG:
    case RdKafka::ERR_INVALID_RECORD:
      return errors.badRecord;
    default:
      return errors.fetch;
  }
}

// Writes `message` unless its key had a line within the window; the first line after held-back
// ones says how many there were.
void write(LineLimiter& limiter, utils::Level level, const std::string& key, std::string message) {
  const std::optional<uint64_t> held = limiter.Admit(key);
  if (!held) return;
  if (*held > 0) message += " (" + std::to_string(*held) + " more like it suppressed)";
  utils::Log().Text(level, message, std::source_location::current());
}

}  // namespace

std::string ClientText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

LineLimiter::LineLimiter(std::chrono::steady_clock::duration window, clock::SteadyNow now)
    : window_(window), now_(std::move(now)) {}

std::optional<uint64_t> LineLimiter::Admit(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto [it, first] = keys_.try_emplace(key, Key{now, 0});
  if (first) return 0;
  Key& k = it->second;
  if (now - k.last < window_) {
    ++k.held;
    return std::nullopt;
  }
  k.last = now;
  return std::exchange(k.held, 0);
}

ClientEvents::ClientEvents(clock::SteadyNow now) : limiter_(kWindow, std::move(now)) {}

void ClientEvents::event_cb(RdKafka::Event& event) {
  switch (event.type()) {
    case RdKafka::Event::EVENT_LOG: {
      if (event.severity() > RdKafka::Event::EVENT_SEVERITY_WARNING) return;
      const std::string fac = event.fac();
      if (fac == kBrokerFailure || fac == kFatal) return;
      const std::string text = ClientText(event.str());
      std::string key = "log " + fac;
      if (const size_t at = text.find(kOffsetReset); fac == "OFFSET" && at != std::string::npos) {
        metrics::Service().consumerErrors.offsetReset.Inc();
        // Each partition's reset is a line of its own: it means records skipped or read again.
        key += " " + text.substr(0, at);
      }
      const utils::Level level = event.severity() == RdKafka::Event::EVENT_SEVERITY_WARNING
                                     ? utils::Level::Warn
                                     : utils::Level::Error;
      write(limiter_, level, key, "Kafka client: " + ClientText(fac) + ": " + text);
      return;
    }
    case RdKafka::Event::EVENT_ERROR: {
      const std::string cause = RdKafka::err2str(event.err());
      const std::string text = ClientText(event.str());
      write(limiter_, event.fatal() ? utils::Level::Error : utils::Level::Warn,
            "error " + std::to_string(static_cast<int>(event.err())),
            std::string("Kafka client: ") + (event.fatal() ? "fatal: " : "") + cause + ": " + text);
      return;
    }
    case RdKafka::Event::EVENT_STATS:
    case RdKafka::Event::EVENT_THROTTLE:
      return;
  }
}

void ClientEvents::PartitionError(RdKafka::ErrorCode err, std::string_view topic, int32_t partition,
                                  int64_t offset, std::string_view text) {
  kindCounter(err).Inc();
  std::string key = "partition " + std::to_string(static_cast<int>(err));
  if (err == RdKafka::ERR__AUTO_OFFSET_RESET) {
    key += " " + std::string(topic) + " " + std::to_string(partition);
  }
  const std::string what = text.empty() ? RdKafka::err2str(err) : ClientText(text);
  write(limiter_, utils::Level::Warn, key,
        utils::GoFormat("Kafka consumer error on topic:%q partition:%d offset:%d: %s", topic,
                        partition, offset, what));
}

ClientEvents& ProcessClientEvents() {
  static auto* const instance = new ClientEvents();
  return *instance;
}

}  // namespace ids::kafkautil
