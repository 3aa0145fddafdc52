// The admin endpoint's answering of one connection's bytes: heads found with HeadComplete and
// answered one after the other by AdminRoutes::Answer, as the endpoint does once they have
// arrived, pipelined requests included. Every answer must be one well-formed HTTP/1.1 answer,
// never a part of a body (Range is ignored: 200 with the whole body, or 416 without one), no
// larger than its body and a head of bounded size, telling the client "Connection: close"
// exactly when the endpoint closes. Requests of the plain form (GET or HEAD of an endpoint path,
// well-formed header lines) must get what the handlers give.
//
// Input: byte 0 chooses the handlers' answers (bits below), byte 1 the size of the metrics text
// (in steps of 257 bytes), the rest is what the client sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/admin/admin_routes.h"

namespace {

using ids::admin::AdminHandlers;

constexpr uint8_t kLive = 1 << 0;
constexpr uint8_t kReady = 1 << 1;
constexpr uint8_t kLiveWhy = 1 << 2;
constexpr uint8_t kReadyWhy = 1 << 3;
constexpr uint8_t kMetricsThrow = 1 << 4;
constexpr uint8_t kLiveThrow = 1 << 5;

// An answer's status line and headers: httplib writes a handful of short headers.
constexpr size_t kMaxAnswerHead = 1024;

// The bytes a connection received, read by httplib as ConnectionStream serves them; the answer
// collected.
class BytesStream final : public httplib::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!is_readable()) return -1;
    const size_t n = std::min(size, in_.size() - pos_);
    in_.copy(ptr, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 9090;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  size_t consumed() const { return pos_; }
  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

struct Handlers {
  uint8_t flags = 0;
  std::string metrics;
  std::string live;   // the body of a liveness answer
  std::string ready;  // the body of a readiness answer
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

struct Parsed {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (SameName(n, name)) return &v;
    }
    return nullptr;
  }
};

// One answer as httplib writes it, after any interim "100 Continue".
Parsed ParseAnswer(std::string_view out) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (out.starts_with(kContinue)) out.remove_prefix(kContinue.size());
  Parsed p;
  const size_t head_end = out.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string_view::npos, "an answer without the end of its head");
  std::string_view head = out.substr(0, head_end + 2);
  p.body = std::string(out.substr(head_end + 4));
  FUZZ_CHECK(head.starts_with("HTTP/1.1 ") && head.size() > 12, std::string(head));
  for (char c : head.substr(9, 3)) FUZZ_CHECK(c >= '0' && c <= '9', std::string(head));
  p.status = std::stoi(std::string(head.substr(9, 3)));
  head.remove_prefix(head.find("\r\n") + 2);
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, std::string(line));
    for (char c : line) {
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                 "a control in " + std::string(line));
    }
    p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    head.remove_prefix(eol + 2);
  }
  return p;
}

// A request that the model answers exactly: a request line "GET|HEAD <endpoint path>
// HTTP/1.0|1.1", header lines "Name: value" of visible characters, none that brings a body or
// changes the answer's encoding, and the empty line.
struct Plain {
  bool head_method = false;
  std::string path;
  std::optional<std::string> range;
  size_t size = 0;  // of the head
};

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<Plain> ReadPlain(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Plain p;
  p.size = end + 4;
  std::string_view head = bytes.substr(0, end + 2);
  const std::string_view line = head.substr(0, head.find("\r\n"));
  head.remove_prefix(line.size() + 2);
  std::string_view rest;
  if (line.starts_with("GET ")) {
    rest = line.substr(4);
  } else if (line.starts_with("HEAD ")) {
    p.head_method = true;
    rest = line.substr(5);
  } else {
    return std::nullopt;
  }
  bool known = false;
  for (std::string_view version : {" HTTP/1.1", " HTTP/1.0"}) {
    if (!rest.ends_with(version)) continue;
    p.path = rest.substr(0, rest.size() - version.size());
    known = true;
  }
  if (!known || (p.path != ids::admin::kMetricsPath && p.path != ids::admin::kLivenessPath &&
                 p.path != ids::admin::kReadinessPath)) {
    return std::nullopt;
  }
  while (!head.empty()) {
    const std::string_view h = head.substr(0, head.find("\r\n"));
    head.remove_prefix(h.size() + 2);
    const size_t colon = h.find(": ");
    if (colon == std::string_view::npos || !Token(h.substr(0, colon))) return std::nullopt;
    const std::string_view name = h.substr(0, colon);
    const std::string_view value = h.substr(colon + 2);
    if (value.empty() || value.front() == ' ' || value.back() == ' ') return std::nullopt;
    for (char c : value) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    if (SameName(name, "Range")) {
      if (p.range) return std::nullopt;
      p.range = std::string(value);
      continue;
    }
    for (std::string_view changes :
         {"Content-Length", "Transfer-Encoding", "Expect", "Accept-Encoding"}) {
      if (SameName(name, changes)) return std::nullopt;
    }
  }
  return p;
}

// "bytes=" and ranges of digits, each first <= last: a range httplib understands.
bool SimpleRange(std::string_view value) {
  if (!value.starts_with("bytes=")) return false;
  value.remove_prefix(6);
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view r = value.substr(0, comma);
    const size_t dash = r.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == r.size()) return false;
    const std::string_view first = r.substr(0, dash), last = r.substr(dash + 1);
    for (std::string_view n : {first, last}) {
      if (n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    if (std::stol(std::string(first)) > std::stol(std::string(last))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// What the handlers answer for `path`: status and body.
std::pair<int, std::string> Expected(const Handlers& h, std::string_view path) {
  if (path == ids::admin::kMetricsPath) {
    if (h.flags & kMetricsThrow) return {500, "internal error: metrics failed\n"};
    return {200, h.metrics};
  }
  if (path == ids::admin::kLivenessPath) {
    if (h.flags & kLiveThrow) return {500, "internal error: unknown exception\n"};
    return {(h.flags & kLive) ? 200 : 503, h.live};
  }
  return {(h.flags & kReady) ? 200 : 503, h.ready};
}

void CheckAnswer(const Handlers& h, std::string_view request, const BytesStream& stream, bool keep,
                 bool last) {
  const std::string& out = stream.out;
  const std::string req = std::string(request.substr(0, stream.consumed()));
  FUZZ_CHECK(!out.empty() || !keep, "a connection kept without an answer to " + req);
  if (out.empty()) return;
  const size_t largest = std::max({h.metrics.size(), h.live.size(), h.ready.size()});
  FUZZ_CHECK(out.size() <= kMaxAnswerHead + largest,
             std::to_string(out.size()) + " bytes answer " + req);
  const Parsed a = ParseAnswer(out);
  FUZZ_CHECK(a.status != 206 && a.Header("Content-Range") == nullptr, "a range served for " + req);
  if (const std::string* type = a.Header("Content-Type")) {
    FUZZ_CHECK(type->find("multipart") == std::string::npos, *type + " for " + req);
  }
  const std::string* connection = a.Header("Connection");
  const bool closes = connection != nullptr && SameName(*connection, "close");
  FUZZ_CHECK(keep != closes, std::string(keep ? "kept" : "closed") + " after answering\n" +
                                 out.substr(0, out.find("\r\n\r\n")) + "\nto\n" + req);
  FUZZ_CHECK(!last || !keep, "a connection kept past its last request");
  const bool encoded = a.Header("Content-Encoding") != nullptr;
  const std::string* length = a.Header("Content-Length");
  const bool head_method = request.starts_with("HEAD ");
  if (head_method) {
    FUZZ_CHECK(a.body.empty(), "a body for " + req);
  } else if (length != nullptr) {
    FUZZ_CHECK(*length == std::to_string(a.body.size()), *length + " for " + req);
  }
  if (a.status == 200 && !encoded) {
    // The whole of one handler's text, never a part.
    const std::string got = head_method && length != nullptr ? *length : a.body;
    bool whole = false;
    for (const std::string* body : {&h.metrics, &h.live, &h.ready}) {
      whole = whole || got == (head_method ? std::to_string(body->size()) : *body);
    }
    FUZZ_CHECK(whole, "200 with a body of no handler for " + req);
  }
  if (a.status == 405) FUZZ_CHECK(a.Header("Allow") != nullptr, "405 without Allow for " + req);

  const std::optional<Plain> plain = ReadPlain(request);
  if (!plain) return;
  FUZZ_CHECK(!keep || stream.consumed() == plain->size,
             "read " + std::to_string(stream.consumed()) + " bytes of a head of " +
                 std::to_string(plain->size));
  auto [status, body] = Expected(h, plain->path);
  if (plain->range && !SimpleRange(*plain->range) && a.status == 416) {
    FUZZ_CHECK(a.body.empty(), "416 with a body for " + req);
    return;
  }
  FUZZ_CHECK(a.status == status, std::to_string(a.status) + " for " + req);
  if (plain->head_method) {
    FUZZ_CHECK(length != nullptr && *length == std::to_string(body.size()),
               "the answer to " + req + " is not of the handler's length");
  } else {
    FUZZ_CHECK(a.body == body, "the answer to " + req + " is not the handler's text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Handlers h;
  h.flags = data[0];
  for (size_t i = 0; i < size_t{data[1]} * 257; ++i) {
    h.metrics += i % 64 == 63 ? '\n' : static_cast<char>('0' + i % 10);
  }
  h.live = (h.flags & kLiveWhy) ? "lagging: 3 partitions\n"
           : (h.flags & kLive)  ? "ok\n"
                                : "unavailable\n";
  h.ready = (h.flags & kReadyWhy) ? "starting\n" : (h.flags & kReady) ? "ok\n" : "unavailable\n";

  AdminHandlers handlers{
      .metrics =
          [&h] {
            if (h.flags & kMetricsThrow) throw std::runtime_error("metrics failed");
            return h.metrics;
          },
      .live =
          [&h](std::string& why) {
            if (h.flags & kLiveThrow) throw 1;
            if (h.flags & kLiveWhy) why = h.live;
            return (h.flags & kLive) != 0;
          },
      .ready =
          [&h](std::string& why) {
            if (h.flags & kReadyWhy) why = h.ready;
            return (h.flags & kReady) != 0;
          },
  };
  ids::admin::AdminRoutes routes(std::move(handlers));

  std::string received(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t searched = 0;
  for (size_t served = 1; ids::admin::HeadComplete(received, searched); ++served) {
    const bool last = served == ids::admin::kKeepAliveMaxRequests;
    BytesStream stream(received);
    const bool keep = routes.Answer(stream, last);
    CheckAnswer(h, received, stream, keep, last);
    if (!keep) break;
    FUZZ_CHECK(stream.consumed() > 0, "a request kept that read nothing");
    received.erase(0, stream.consumed());
    searched = 0;
  }
  return 0;
}
