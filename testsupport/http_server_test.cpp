/*
 * Drives the server through raw sockets, so that the exact bytes of a reply and the closing of a
 * connection can be checked. Connect opens a loopback connection, Send writes to it and ReadAll
 * collects what comes back until the stream ends. The tests cover a full exchange with a
 * 100-continue pause, a Stop() that meets connections in three different states, and a port that
 * refuses connections.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace ids::testsupport {
namespace {

// Gives back a connected descriptor that the caller closes, or -1 with nothing left open.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes or a read fails, so it suits only a connection that the server is
// going to end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Returns void because ASSERT_EQ needs that; a failed or short write ends this helper, not the
// calling test.
void Send(int fd, std::string_view data) {
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

TEST(HttpServerTest, ReadsBodyAfterContinueAndAnswersWithClose) {
  auto server = HttpServer::Start([](const HttpRequest& req) {
    HttpResponse resp = HttpResponse::Json(201, "echo:" + req.body);
    resp.headers.emplace_back("X-Extra", "1");
    return resp;
  });
  ASSERT_TRUE(server.ok()) << server.error().message;
  int fd = Connect((*server)->Port());
  ASSERT_GE(fd, 0);
  Send(fd,
       "POST /druid/v2?pretty HTTP/1.1\r\nHost: x\r\ncontent-TYPE: application/json\r\n"
       "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The body has not been sent yet, so the interim reply is all that can be waiting here.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  Send(fd, "{\"a\":1}");
  std::string reply = ReadAll(fd);  // ends because the server closes the connection
  close(fd);

  EXPECT_EQ(reply.rfind("HTTP/1.1 201 \r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nX-Extra: 1\r\n"), std::string::npos);
  // "echo:" is 5 bytes and the body 7, hence a length of 12.
  EXPECT_NE(reply.find("\r\nContent-Length: 12\r\nConnection: close\r\n\r\necho:{\"a\":1}"),
            std::string::npos)
      << reply;

  auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/druid/v2?pretty");
  EXPECT_EQ(requests[0].path, "/druid/v2");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("content-length"), "7");
  EXPECT_FALSE(requests[0].Header("Accept").has_value());
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

TEST(HttpServerTest, StopReleasesHeldAndDelayedConnectionsAtOnce) {
  auto server = HttpServer::Start([](const HttpRequest& req) {
    if (req.path == "/hold") return HttpResponse::NeverAnswer();
    HttpResponse resp;
    resp.delay = std::chrono::minutes(10);
    return resp;
  });
  ASSERT_TRUE(server.ok()) << server.error().message;
  int held = Connect((*server)->Port());
  int delayed = Connect((*server)->Port());
  int idle = Connect((*server)->Port());  // sends nothing at all
  ASSERT_GE(held, 0);
  ASSERT_GE(delayed, 0);
  ASSERT_GE(idle, 0);
  Send(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  Send(delayed, "GET /delay HTTP/1.1\r\nHost: x\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A request is listed once it is read completely, so a count of 2 shows that Stop() will meet
  // both connections past reading; the idle one never counts.
  while ((*server)->Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ((*server)->Requests().size(), 2u);

  auto started = std::chrono::steady_clock::now();
  (*server)->Stop();
  // Far below the 10 minute delay, so the test passes only if Stop() cuts that wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(ReadAll(held), "");  // closed without a reply
  EXPECT_EQ(ReadAll(delayed), "");
  close(held);
  close(delayed);
  close(idle);
}

TEST(HttpServerTest, RefusedPortRefusesConnections) {
  EXPECT_EQ(Connect(RefusedPort()), -1);
  // errno is still the one left by the failed connect, so no other call may come between these two
  // checks.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(RefusedPort(), RefusedPort());
}

}  // namespace
}  // namespace ids::testsupport
