/*
 * Starts real admin servers on loopback and checks, over actual sockets, what they answer, refuse
 * and cut off. A test builds options and handlers, starts a server, learns from it which port the
 * system chose, and then connects to that port. Well-formed requests go through an httplib client;
 * broken, slow or oversized ones go through a raw TCP client that can also tell a closed
 * connection from a silent one. After a misbehaving client or handler, a fresh probe of the
 * liveness path shows whether the server still serves. Servers are owned by the test body, so
 * leaving it stops them.
 */
#include "internal/admin/admin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ids::admin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kLoopback[] = "127.0.0.1";
const std::string kMetricsBody = "# TYPE ids_up gauge\nids_up 1\n";

// Port 0 lets the system pick a free port, so tests running at the same time don't collide; read
// the real one from Port(). The 500 ms time-outs bound how long the trickling-client test has to
// run.
AdminOptions TestOptions() {
  AdminOptions o;
  o.host = kLoopback;
  o.port = 0;
  o.readTimeout = milliseconds(500);
  o.writeTimeout = milliseconds(500);
  o.threads = 2;
  return o;
}

AdminHandlers Handlers(bool live, std::string liveWhy, bool ready, std::string readyWhy) {
  // The lambdas capture by value because the server calls them on its own threads, long after this
  // function has returned. kMetricsBody needs no capture, as it lives for the whole program.
  return {
      .metrics = [] { return kMetricsBody; },
      .live =
          [live, liveWhy](std::string& why) {
            why = liveWhy;
            return live;
          },
      .ready =
          [ready, readyWhy](std::string& why) {
            why = readyWhy;
            return ready;
          },
  };
}

std::unique_ptr<AdminServer> MustStart(const AdminOptions& options, AdminHandlers handlers) {
  auto started = StartAdminServer(options, std::move(handlers));
  if (!started.ok()) {
    // ASSERT_* can't be used here, since it returns void from the enclosing function. The failure
    // is recorded and null returned, so callers must check for null before using the server.
    ADD_FAILURE() << started.error().message;
    return nullptr;
  }
  // Moves the server out of the result; a unique_ptr can't be copied.
  return std::move(started).value();
}

httplib::Client ClientFor(uint16_t port) {
  httplib::Client client(kLoopback, port);
  client.set_connection_timeout(seconds(5));
  client.set_read_timeout(seconds(5));
  client.set_write_timeout(seconds(5));
  return client;
}

// Opens a new connection for each call, so it also shows that the server still accepts. Gives -1
// when no response arrived at all, which no expected status equals.
int HealthzStatus(uint16_t port) {
  auto client = ClientFor(port);
  auto res = client.Get(std::string(kLivenessPath));
  return res ? res->status : -1;
}

// A plain TCP client, for what httplib::Client will not send. Every call is bounded by the
// socket time-outs.
class RawClient {
 public:
  // A failed connect doesn't fail the test by itself; it is kept for connected(), because a
  // refused connection is the expected outcome after Stop.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds for receiving and sending. Set before connect, so that connecting is bounded by
    // it too.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, kLoopback, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server closed or reset the connection.
  bool Send(const std::string& data) {
    std::size_t off = 0;
    // send may take just part of the data, for example when a 1 MiB request fills the socket
    // buffer, so the loop goes on from the first unsent byte.
    while (off < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process instead of returning an error.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything until the server closes or resets the connection (`closed`), or goes quiet for
  // the socket time-out.
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // 0 is an orderly end and ECONNRESET a reset, and both count as closed; EAGAIN means the 5
        // s time-out ran out with the connection still open. errno is looked at only when n is
        // negative, since an orderly end doesn't set it.
        if (closed != nullptr) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True while the server has neither answered nor closed, without waiting.
  bool Quiet() {
    char c;
    // MSG_PEEK leaves the byte in the socket for a later ReadAll. An orderly close gives 0 and a
    // reset gives another errno, so neither counts as quiet.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An empty contentType expects the header to be absent or empty, because get_header_value returns
// an empty string for a missing one.
struct AnswerCase {
  std::string name;
  std::string method;
  std::string path;
  AdminHandlers handlers;
  int status;
  std::string body;
  std::string contentType;
};

TEST(AdminServerTest, AnswersEachPath) {
  const std::string text = "text/plain; charset=utf-8";
  // Several cases give the other probe the opposite result, so a path wired to the wrong handler
  // would show: "live, no text" expects 200 while ready is false. An empty text from a handler
  // expects a default body, "ok\n" or "unavailable\n".
  const std::vector<AnswerCase> cases = {
      {"metrics", "GET", "/metrics", Handlers(true, "", true, ""), 200, kMetricsBody,
       "text/plain; version=0.0.4; charset=utf-8"},
      {"live, no text", "GET", "/healthz", Handlers(true, "", false, "x"), 200, "ok\n", text},
      {"not live", "GET", "/healthz", Handlers(false, "stuck\n", true, ""), 503, "stuck\n", text},
      {"ready with text", "GET", "/readyz", Handlers(false, "x", true, "ready\n"), 200, "ready\n",
       text},
      {"not ready", "GET", "/readyz", Handlers(true, "", false, "no partitions\n"), 503,
       "no partitions\n", text},
      {"not ready, no text", "GET", "/readyz", Handlers(true, "", false, ""), 503, "unavailable\n",
       text},
      {"query ignored", "GET", "/healthz?verbose=1", Handlers(true, "", true, ""), 200, "ok\n",
       text},
      {"head", "HEAD", "/readyz", Handlers(true, "", true, ""), 200, "", text},
      {"unknown path", "GET", "/metrics/extra", Handlers(true, "", true, ""), 404, "", ""},
      {"post", "POST", "/metrics", Handlers(true, "", true, ""), 405, "method not allowed\n", text},
      {"delete", "DELETE", "/healthz", Handlers(true, "", true, ""), 405, "method not allowed\n",
       text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers are fixed at start, so each case gets its own server, stopped at the end of the
    // iteration.
    auto server = MustStart(TestOptions(), c.handlers);
    ASSERT_NE(server, nullptr);
    auto client = ClientFor(server->Port());
    httplib::Result res = c.method == "HEAD"     ? client.Head(c.path)
                          : c.method == "POST"   ? client.Post(c.path, "x=1", "text/plain")
                          : c.method == "DELETE" ? client.Delete(c.path)
                                                 : client.Get(c.path);
    // A failed exchange carries no response, so the checks below may dereference res only after
    // this.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
  }
}

TEST(AdminServerTest, HandlerThatThrowsAnswers500AndServingGoesOn) {
  AdminHandlers handlers = Handlers(true, "", true, "");
  handlers.metrics = []() -> std::string { throw std::runtime_error("registry gone"); };
  // An int isn't a std::exception, so a handler guard that catches just that type would miss it.
  // There is no message to look for either, hence only the status is checked.
  handlers.ready = [](std::string&) -> bool { throw 42; };
  auto server = MustStart(TestOptions(), handlers);
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(server->Port());

  auto metrics = client.Get(std::string(kMetricsPath));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 500);
  EXPECT_THAT(metrics->body, HasSubstr("registry gone"));
  auto ready = client.Get(std::string(kReadinessPath));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 500);
  EXPECT_EQ(HealthzStatus(server->Port()), 200);
}

// Each case starts from working options and handlers and spoils one thing, so a refusal has a
// single possible cause.
TEST(AdminServerTest, RejectsUnusableOptions) {
  struct Case {
    std::string name;
    AdminOptions options;
    AdminHandlers handlers;
  };
  AdminOptions noThreads = TestOptions();
  noThreads.threads = 0;
  AdminOptions noTimeout = TestOptions();
  noTimeout.readTimeout = milliseconds(0);
  AdminHandlers noReady = Handlers(true, "", true, "");
  // Assigning nullptr leaves the std::function empty; calling it would throw
  // std::bad_function_call.
  noReady.ready = nullptr;
  AdminOptions badHost = TestOptions();
  badHost.host = "not an address";
  const std::vector<Case> cases = {
      {"no threads", noThreads, Handlers(true, "", true, "")},
      {"no read time-out", noTimeout, Handlers(true, "", true, "")},
      {"missing handler", TestOptions(), noReady},
      {"bad host", badHost, Handlers(true, "", true, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = StartAdminServer(c.options, c.handlers);
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().message, StartsWith("admin endpoint"));
  }
}

TEST(AdminServerTest, PortInUseIsAnError) {
  auto first = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(first, nullptr);
  AdminOptions options = TestOptions();
  // Takes the port the first server really holds, which is certain to be in use while `first`
  // lives.
  options.port = first->Port();

  auto second = StartAdminServer(options, Handlers(true, "", true, ""));

  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message,
              HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first->Port())));
  EXPECT_EQ(HealthzStatus(first->Port()), 200);
}

TEST(AdminServerTest, SilentClientHoldsNeitherOtherRequestsNorStop) {
  AdminOptions options = TestOptions();
  // Far longer than the bound below: Stop must not wait for it.
  options.readTimeout = seconds(60);
  auto server = MustStart(options, Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  RawClient silent(server->Port());
  ASSERT_TRUE(silent.connected());

  EXPECT_EQ(HealthzStatus(server->Port()), 200);
  EXPECT_EQ(HealthzStatus(server->Port()), 200);

  const auto before = std::chrono::steady_clock::now();
  server->Stop();
  // The bound sits well under the 60 s read time-out, so a Stop that waited for the silent client
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(10));
  bool closed = false;
  // The client sent nothing, so it must get no bytes, just the end of its connection. `closed`
  // tells that apart from ReadAll giving up after 5 s.
  EXPECT_EQ(silent.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

// Idle clients (a scanner, a stuck proxy) hold connections they never use. The kubelet gives a
// probe 5 s: the probe must be answered within that while they stay, at the endpoint's defaults.
TEST(AdminServerTest, ProbeIsAnsweredWhileIdleClientsHoldConnections) {
  // Only the host is changed, so the default 4 threads and 5 s time-outs apply.
  AdminOptions options;
  options.host = kLoopback;
  auto server = MustStart(options, Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  // 8 is twice the default thread count and 100 is 25 times it, so one thread per connection would
  // leave none for the probe.
  for (const std::size_t idle : {std::size_t{8}, std::size_t{100}}) {
    SCOPED_TRACE(std::to_string(idle) + " idle connections");
    // RawClient can be neither copied nor moved, so the vector holds pointers. It must outlive the
    // probe: its destruction closes the idle connections.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < idle; ++i) {
      clients.push_back(std::make_unique<RawClient>(server->Port()));
      ASSERT_TRUE(clients.back()->connected());
    }
    // A little time for the endpoint to take them all in, as a probe never comes first.
    std::this_thread::sleep_for(milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    // The client's own 5 s read time-out enforces the limit: silence beyond it yields -1. The
    // measured time is recorded in the test report, not checked.
    EXPECT_EQ(HealthzStatus(server->Port()), 200);
    const auto took = std::chrono::steady_clock::now() - before;
    RecordProperty("healthz_ms_with_" + std::to_string(idle) + "_idle",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
  }
}

TEST(AdminServerTest, TricklingClientIsCutOffAtTheReadTimeout) {
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  RawClient slow(server->Port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\n"));

  // Each header comes well within the read time-out; the request as a whole does not.
  bool cutOff = false;
  const auto giveUp = std::chrono::steady_clock::now() + seconds(10);
  // With a 500 ms time-out and a header every 100 ms, the cut-off is due after about five rounds;
  // giveUp keeps a server that never cuts off from hanging the test.
  for (int i = 0; !cutOff && std::chrono::steady_clock::now() < giveUp; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    // A send can still succeed just after the server has closed, so Quiet is asked as well; an
    // error answer also ends the loop.
    cutOff = !slow.Send("X-Slow-" + std::to_string(i) + ": 1\r\n") || !slow.Quiet();
  }
  EXPECT_TRUE(cutOff);
  EXPECT_EQ(HealthzStatus(server->Port()), 200);
}

struct RequestCase {
  std::string name;
  std::string request;
  bool served;
};

// HeaderLines(8, 1000) gives 8 lines of 1014 bytes: "X-Filler-0: ", 1000 times 'v' and the line
// end, 8112 bytes in all. The blank line that ends the head is left to the caller.
std::string HeaderLines(std::size_t count, std::size_t valueSize) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "X-Filler-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
  }
  return out;
}

TEST(AdminServerTest, OversizedRequestIsRefusedAndServingGoesOn) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The served case asks for Connection: close, so ReadAll ends with the answer instead of at its
  // time-out. The others spread the excess over one header, 1024 headers, the target, or a line
  // that never ends, as each may meet a different limit.
  const std::vector<RequestCase> cases = {
      {"8 KiB of headers",
       "GET /healthz HTTP/1.1\r\nConnection: close\r\n" + HeaderLines(8, 1000) + "\r\n", true},
      {"1 MiB in one header",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(kMiB, 'a') + "\r\n\r\n", false},
      {"1 MiB in 1 KiB headers",
       "GET /healthz HTTP/1.1\r\nHost: a\r\n" + HeaderLines(kMiB / 1024, 1000) + "\r\n", false},
      {"1 MiB request line", "GET /healthz?" + std::string(kMiB, 'q') + " HTTP/1.1\r\n\r\n", false},
      {"1 MiB without a line end", std::string(kMiB, 'G'), false},
  };
  // One server takes all the cases, so damage left by one request would show in the next.
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->Port());
    ASSERT_TRUE(client.connected());
    // The server may close mid-way; what it answered, if anything, is read either way.
    (void)client.Send(c.request);
    const std::string answer = client.ReadAll();
    if (c.served) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    } else {
      // An error answer and a bare close with no bytes both pass; what matters is that the request
      // isn't served.
      EXPECT_THAT(answer, Not(StartsWith("HTTP/1.1 200")));
    }
    EXPECT_EQ(HealthzStatus(server->Port()), 200);
  }
}

// Ranges would make httplib build a multipart answer in memory, part by part: a Range is
// ignored, and one that does not parse is refused with an empty 416 before any handler runs.
TEST(AdminServerTest, RangeGetsTheWholeBodyOrNothing) {
  // The loop below grows this by the current length modulo 20: 9 characters add ",0-9", then 13
  // add ",0-13", 18 add ",0-18" and 23 add ",0-3", until there are at least 8000.
  std::string manyRanges = "bytes=0-0";
  while (manyRanges.size() < 8000) manyRanges += ",0-" + std::to_string(manyRanges.size() % 20);
  const struct {
    std::string name;
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"one range", "bytes=2-5", 200, kMetricsBody},
      {"suffix", "bytes=-3", 200, kMetricsBody},
      {"8 KB of ranges", manyRanges, 200, kMetricsBody},
      {"not a range", "lines=1-2", 416, ""},
  };
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ClientFor(server->Port());
    auto res = client.Get(std::string(kMetricsPath), {{"Range", c.range}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // Together with status 200 rather than 206, this shows that the body wasn't sent as a part.
    EXPECT_FALSE(res->has_header("Content-Range"));
  }
}

// A client told nothing would send its next request into a connection being closed. httplib
// refuses some requests before our set-up sees them, and offered to keep those connections.
TEST(AdminServerTest, AnswerBeforeClosingSaysSo) {
  const struct {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", "200"},
      {"client closes", "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", "200"},
      {"a body", "POST /healthz HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "405"},
      {"no request line", "\x01 garbage\r\n\r\n", "400"},
      {"line ends without CR", "GET /healthz HTTP/1.1\nHost: x\n\r\n", "400"},
      {"target over 8 KiB", "GET /healthz?" + std::string(9000, 'q') + " HTTP/1.1\r\n\r\n", "414"},
      {"a Range httplib cannot read", "GET /metrics HTTP/1.1\r\nRange: lines=1-2\r\n\r\n", "416"},
  };
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->Port());
    ASSERT_TRUE(client.connected());
    // The second request goes out in the same Send, so it may already be waiting at the server
    // when the first is answered.
    ASSERT_TRUE(client.Send(c.request + "GET /readyz HTTP/1.1\r\n\r\n"));
    bool closed = false;
    // Reads until the close, so an answer to the second request would be in here too. The search
    // at the end starts at offset 1 to skip the first answer's own status line.
    const std::string answer = client.ReadAll(&closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status));
    // The leading line end makes this match a whole header line, not the tail of another.
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(closed);
    // The request after it is not answered.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

TEST(AdminServerTest, KeepAliveConnectionServesSeveralRequests) {
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(server->Port());
  // Asks httplib to reuse the connection; by default the client closes it after each request.
  client.set_keep_alive(true);
  for (const auto path : {kLivenessPath, kReadinessPath, kMetricsPath}) {
    auto res = client.Get(std::string(path));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
}

TEST(AdminServerTest, StopClosesThePortAndCanBeRepeated) {
  auto server = MustStart(TestOptions(), Handlers(true, "", true, ""));
  ASSERT_NE(server, nullptr);
  // Kept in a variable because the port is tried again after Stop.
  const uint16_t port = server->Port();
  ASSERT_EQ(HealthzStatus(port), 200);

  server->Stop();
  server->Stop();

  EXPECT_FALSE(RawClient(port).connected());
  server.reset();  // the destructor stops once more
}

}  // namespace
}  // namespace ids::admin
