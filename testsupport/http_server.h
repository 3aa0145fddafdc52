#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for tests and local stand-ins of the services we call
// (sites service, instance metadata, Druid). Plain or TLS, optionally demanding client
// certificates. One thread accepts, one thread serves each connection; every connection carries
// exactly one exchange and is closed after the reply. Stop() (also run by the destructor) wakes
// every thread, including handlers that hold a connection without answering, and joins them.
//
// Written by hand rather than on cpp-httplib, whose server cannot give what the tests pin down:
// it adds a reason phrase and sorts the headers of a reply, answers a held exchange once Stop()
// releases its handler instead of closing it unanswered, and makes Stop() wait out the keep-alive
// timeout of a connection that never sent a request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace ids::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // the target without its query
  HeaderList headers;  // in the order received
  std::string body;

  // The value of the first header called `name`, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  // Content-Length (or Transfer-Encoding) and Connection are added by the server.
  HeaderList headers;
  std::string body;
  // The body goes out this many times in a row: an answer far larger than the server holds.
  size_t body_repeats = 1;
  // Sent in chunks, one per repetition of the body, without a Content-Length: an answer whose
  // length the client cannot know before its end.
  bool chunked = false;
  std::chrono::milliseconds delay{0};  // pause before the reply; Stop() cuts it short
  bool never_answer = false;           // keep the connection open without a reply until Stop()

  static HttpResponse Json(int status, std::string body);
  static HttpResponse NeverAnswer();
};

struct ServerTls {
  std::string cert_file;       // server certificate, optionally followed by its chain (PEM)
  std::string key_file;        // its private key (PEM)
  std::string client_ca_file;  // when set, clients must present a certificate issued by these CAs
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on `host` (an IPv4 or IPv6 literal) at `port`, a free port when 0. `handler` runs on
  // the connection threads, possibly several at once.
  static Result<std::unique_ptr<HttpServer>> Start(Handler handler,
                                                   std::optional<ServerTls> tls = std::nullopt,
                                                   uint16_t port = 0,
                                                   const std::string& host = "127.0.0.1");

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://<host>:<port>" or "https://<host>:<port>", an IPv6 host in brackets.
  std::string BaseUrl() const;
  // Every request read completely so far, in order of arrival. Connections that failed the TLS
  // handshake or closed early left none.
  std::vector<HttpRequest> Requests() const;

  void Stop();

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;  // -1 once the serving thread closed it
    bool done = false;
  };

  HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls, int listen_fd, std::string host,
             uint16_t port, int wake_read, int wake_write);

  void AcceptLoop();
  void Serve(Connection* conn);
  // Waits until Stop() or until `wait` passed; true when the server is stopping.
  bool WaitStopping(std::optional<std::chrono::milliseconds> wait);

  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  int listen_fd_;
  std::string host_;
  uint16_t port_;
  int wake_read_;
  int wake_write_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::list<Connection> connections_;
  std::vector<HttpRequest> requests_;
};

// A loopback port on which connections are refused: it is bound for the life of the process but
// never listens, so no one else can take it.
uint16_t RefusedPort();

}  // namespace ids::testsupport
