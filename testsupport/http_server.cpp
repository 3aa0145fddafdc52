/*
 * Runs a small HTTP/1.1 server for tests, over plain TCP or TLS, that handles one request per
 * connection. Start prepares the TLS context, the listening socket and a wake-up pipe, and the
 * constructor then starts the thread that accepts connections. Each connection gets its own
 * thread, which reads the request, records it, asks the handler for a response, waits if told to,
 * writes the reply and closes. The mutex mu_ guards the recorded requests, the connection list and
 * the stop flags. Stop ends the acceptor first and the connections after it, because only then
 * does the list stay still.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text/equal_fold.h"
#include "common/text/trim.h"

namespace ids::testsupport {
namespace {

// Checked before each read, so the buffer can pass this limit by up to one read of 16 KiB.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Applied to the announced Content-Length, so a larger body is refused before it is read.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// A client that stalls mid-request must not pin a connection thread forever.
constexpr time_t kIoTimeoutSeconds = 10;

// Reports the oldest error in this thread's OpenSSL queue and then empties the queue, so that a
// later failure is not described with leftovers of this one.
std::string OpenSslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Reads errno, so it has to run before any other call that may change it, such as close.
Error SysError(std::string_view what) { return Error{std::string(what) + ": " + strerror(errno)}; }

// Reads and writes one connection, through TLS when `ssl` is set.
class Stream {
 public:
  // Borrows both handles. The caller frees them and must keep them open while the stream is in
  // use.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes read, 0 at the end of the stream or on any failure.
  size_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      // SSL_read takes an int, so the size is capped at 1 MiB before the conversion. Callers have
      // to accept short reads anyway.
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) ERR_clear_error();
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    ssize_t got = recv(fd_, buf, n, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  // Loops because one call may take just part of the data. False means that the connection is of
  // no more use, as some of the data may already be out.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      size_t put = 0;
      if (ssl_ != nullptr) {
        int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        put = static_cast<size_t>(n);
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
        ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        put = static_cast<size_t>(n);
      }
      data.remove_prefix(put);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; nullopt when the peer closed, stalled or sent something unusable.
std::optional<HttpRequest> ReadRequest(Stream& stream) {
  std::string data;
  size_t header_end = std::string::npos;
  char buf[16 * 1024];
  // Searches the whole buffer again after each read, because the blank line may be split between
  // two reads.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return std::nullopt;
    size_t n = stream.Read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    data.append(buf, n);
  }

  HttpRequest req;
  std::string_view head(data.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves "/a". With a single space both searches find the same one, and the line is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));

  size_t content_length = 0;
  bool expect_continue = false;
  // Each pass drops the line just handled and its "\r\n", then takes the next one. head ends
  // before the blank line, so the last header has no line end, and npos ends the loop after it. A
  // request without headers skips the loop.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(Trim(line.substr(0, colon), " \t"));
    std::string value(Trim(line.substr(colon + 1), " \t"));
    if (EqualFold(name, "Content-Length")) {
      // The whole value must be digits: "12x" stops before the end, an empty value or a minus sign
      // fails, and a number too large for size_t sets ec.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (ec != std::errc() || end != value.data() + value.size() ||
          content_length > kMaxBodyBytes) {
        return std::nullopt;
      }
    } else if (EqualFold(name, "Expect") && EqualFold(value, "100-continue")) {
      expect_continue = true;
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }

  // A client that sent this header may hold its body back until it sees the interim reply, so this
  // must come before the body is read.
  if (expect_continue && !stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  // The reads above may have gone past the blank line, so the start of the body, or all of it, can
  // already be in data.
  req.body = data.substr(header_end + 4);
  while (req.body.size() < content_length) {
    size_t n = stream.Read(buf, std::min(sizeof buf, content_length - req.body.size()));
    if (n == 0) return std::nullopt;
    req.body.append(buf, n);
  }
  // Drops bytes beyond the announced length. Without a Content-Length the body becomes empty.
  req.body.resize(content_length);
  return req;
}

// The reply in one write when it is small, else its head and then each repetition of the body.
bool WriteResponse(Stream& stream, const HttpResponse& resp) {
  // No reason phrase: clients must not depend on the server's wording.
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " \r\n";
  for (const auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
  if (resp.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(resp.body.size() * resp.body_repeats) + "\r\n";
  }
  // Serve reads a single request per connection, so the client must not try to reuse it.
  head += "Connection: close\r\n\r\n";
  if (!resp.chunked && resp.body_repeats == 1) return stream.WriteAll(head + resp.body);
  if (!stream.WriteAll(head)) return false;
  char size[24];
  // Chunk sizes are hexadecimal: 3 bytes give "3" and 16 give "10". The same line serves for each
  // repetition, so "[1," sent three times becomes three chunks of "3\r\n[1,\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", resp.body.size());
  // An empty chunk would end the body.
  const bool framed = resp.chunked && !resp.body.empty();
  for (size_t i = 0; i < resp.body_repeats; ++i) {
    if (framed && !stream.WriteAll(size)) return false;
    if (!stream.WriteAll(resp.body)) return false;
    if (framed && !stream.WriteAll("\r\n")) return false;
  }
  // The chunk of size zero tells the client that the body is complete.
  return !resp.chunked || stream.WriteAll("0\r\n\r\n");
}

// The shared_ptr frees the context on each early return. Client certificates are demanded only
// when client_ca_file is set.
Result<std::shared_ptr<SSL_CTX>> MakeServerContext(const ServerTls& tls) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (ctx == nullptr) return Error{OpenSslError("SSL_CTX_new")};
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert_file.c_str()) != 1) {
    return Error{OpenSslError("server certificate " + tls.cert_file)};
  }
  // The certificate has to be loaded before this, since the second check compares the key with it.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error{OpenSslError("server key " + tls.key_file)};
  }
  if (!tls.client_ca_file.empty()) {
    // The file is read twice for two purposes: these names are sent to clients as a hint which
    // certificate to choose, while the verify locations decide which one is accepted.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(ctx.get(), tls.client_ca_file.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Error{OpenSslError("client CA file " + tls.client_ca_file)};
    }
    // The context takes ownership of names here. Until this point a failure has to free them, as
    // above.
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Without a session id context, a client resuming a session is refused when peers are
    // verified.
    static constexpr unsigned char kContext[] = "ids-testsupport";
    SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
    // SSL_VERIFY_PEER alone would still let in a client that presents no certificate; the second
    // flag refuses it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// The limit holds for each blocking call and not for the request as a whole. A call that runs out
// of time fails, which Stream reports as the end of the connection. TLS goes through the same
// socket and is bound by it too.
void SetIoTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Binds a TCP socket to the IPv4 or IPv6 literal `host` at `port` (a free port when 0).
Result<std::pair<int, uint16_t>> BindTcp(const std::string& host, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Tries IPv4 and then IPv6. Both pointers view the same zeroed storage, and the family set here
  // decides which view counts later.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Error{"listen address " + host + " is not an IP address"};
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  if (port != 0) {
    // A stand-in restarted on its fixed port must not wait for the old connections to time out.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // getsockname overwrites the storage with the address in use, which is how the port chosen by
  // the system for port 0 becomes known.
  if (bind(fd, addr, len) != 0 || getsockname(fd, addr, &len) != 0) {
    // The message is built before close, which could change errno.
    Error err = SysError("bind " + host + ":" + std::to_string(port));
    close(fd);
    return err;
  }
  uint16_t bound = storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port;
  // The port is stored in network byte order. The socket is bound but does not listen yet, and the
  // caller now owns it.
  return std::make_pair(fd, ntohs(bound));
}

}  // namespace

// Names compare without regard to case. If a header occurs more than once, the first value is
// returned.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "application/json");
  resp.body = std::move(body);
  return resp;
}

// The request is still read and recorded, but its connection is held open without a reply until
// Stop.
HttpResponse HttpResponse::NeverAnswer() {
  HttpResponse resp;
  resp.never_answer = true;
  return resp;
}

// Anything that can fail happens before the object exists, so a returned server is already
// accepting connections. Until then the sockets belong to this function, which closes them on each
// error path.
Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler, std::optional<ServerTls> tls,
                                                      uint16_t port, const std::string& host) {
  // A peer that goes away while we write must not kill the test process.
  static std::once_flag sigpipe_once;
  // MSG_NOSIGNAL covers plain sends alone; SSL_write offers no such flag. The setting applies to
  // the whole process and stays after the server is gone.
  std::call_once(sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });

  std::shared_ptr<SSL_CTX> ctx;
  if (tls.has_value()) {
    auto made = MakeServerContext(*tls);
    if (!made.ok()) return made.error();
    ctx = std::move(made.value());
  }
  auto bound = BindTcp(host, port);
  if (!bound.ok()) return bound.error();
  auto [fd, bound_port] = bound.value();
  if (listen(fd, 64) != 0) {
    Error err = SysError("listen");
    close(fd);
    return err;
  }
  int wake[2];
  // AcceptLoop polls the read end next to the listening socket, so that Stop can wake it out of an
  // endless wait.
  if (pipe2(wake, O_CLOEXEC) != 0) {
    Error err = SysError("pipe");
    close(fd);
    return err;
  }
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::move(handler), std::move(ctx), fd, host, bound_port, wake[0], wake[1]));
}

HttpServer::HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls, int listen_fd,
                       std::string host, uint16_t port, int wake_read, int wake_write)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      listen_fd_(listen_fd),
      host_(std::move(host)),
      port_(port),
      wake_read_(wake_read),
      wake_write_(wake_write) {
  // Started in the body, after the initialiser list has set the descriptors, because the thread
  // uses them at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::BaseUrl() const {
  // An IPv6 literal needs brackets in a URL to keep its colons apart from the port: "::1" becomes
  // "[::1]".
  std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over connections that are still
    // waiting.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Set before the connection thread starts, because the TLS handshake in Serve must be bounded
    // too.
    SetIoTimeouts(fd);

    std::lock_guard lock(mu_);
    // Join the threads of finished connections so a long-running server does not pile them up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        // Joining under the lock cannot deadlock: Serve sets done as its last step while holding
        // mu_, so a thread seen as done no longer needs the lock.
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& conn = connections_.emplace_back();
    conn.fd = fd;
    // The thread keeps the address of conn, so connections_ must not move its elements. mu_ is
    // still held here, and Serve needs it to set done, so no connection looks finished before its
    // thread member is set.
    conn.thread = std::thread([this, c = &conn] { Serve(c); });
  }
}

// Returns true once the server is stopping and false when the wait ran out first. The predicate
// covers spurious wake-ups and a stop that came before the wait began.
bool HttpServer::WaitStopping(std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock lock(mu_);
  if (wait.has_value()) return stop_cv_.wait_for(lock, *wait, [this] { return stopping_; });
  stop_cv_.wait(lock, [this] { return stopping_; });
  return true;
}

void HttpServer::Serve(Connection* conn) {
  int fd = conn->fd;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  bool ready = true;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    // The handshake runs on the connection thread, so a slow client does not keep others from
    // being accepted.
    ready = ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
    if (!ready) ERR_clear_error();
  }

  if (ready) {
    Stream stream(fd, ssl.get());
    if (auto req = ReadRequest(stream)) {
      {
        // Recorded before the handler runs, so a test can see a request whose reply is still held
        // back. The lock is released before the handler is called, which may therefore run on
        // several threads at once and must allow for that.
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      HttpResponse resp = handler_(*req);
      bool stopping = false;
      if (resp.never_answer) {
        stopping = WaitStopping(std::nullopt);
      } else if (resp.delay.count() > 0) {
        stopping = WaitStopping(resp.delay);
      }
      if (!stopping && WriteResponse(stream, resp) && ssl != nullptr) {
        // Sends the TLS closing message after a complete reply, so that the client can tell the
        // end from a cut connection.
        SSL_shutdown(ssl.get());
        ERR_clear_error();
      }
    }
  }
  // The TLS object refers to the socket, so it goes first.
  ssl.reset();

  // Stop looks at conn->fd under the same lock. Closing and resetting it in one step keeps Stop
  // from shutting down a number that the system has already given to another file.
  std::lock_guard lock(mu_);
  shutdown(fd, SHUT_WR);
  close(fd);
  conn->fd = -1;
  conn->done = true;
}

// The first call does the work and later ones return at once, so the destructor may follow an
// explicit stop. It must not be called from a handler, since it would then wait for its own
// thread.
void HttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Changed under mu_, so that a thread in WaitStopping cannot check the flag, miss the change
    // and then sleep through the notification.
    stopping_ = true;
  }
  char byte = 0;
  (void)!write(wake_write_, &byte, 1);
  // Waits without holding mu_, which the acceptor may still need for a connection it has just
  // accepted.
  acceptor_.join();
  {
    // Wake connection threads blocked in a read or write; the ones waiting for Stop() are
    // woken by the notification below.
    std::lock_guard lock(mu_);
    for (auto& conn : connections_) {
      // shutdown wakes the blocked thread but leaves the descriptor open, because Serve closes it.
      // A value of -1 means that this has already happened.
      if (conn.fd >= 0) shutdown(conn.fd, SHUT_RDWR);
    }
  }
  // Sent without the lock, and the joins that follow do not hold it either, since each connection
  // thread needs mu_ to finish.
  stop_cv_.notify_all();
  // The acceptor is gone, so the list no longer changes.
  for (auto& conn : connections_) conn.thread.join();
  connections_.clear();
  // Closed last, when no thread polls or accepts on these descriptors any more.
  close(listen_fd_);
  close(wake_read_);
  close(wake_write_);
}

// Gives a port on which connections are refused: it is bound, so no other socket can listen there,
// but it never listens itself. It is chosen once, and later calls return the same port.
uint16_t RefusedPort() {
  static const uint16_t port = [] {
    auto bound = BindTcp("127.0.0.1", 0);
    if (!bound.ok()) {
      fprintf(stderr, "RefusedPort: %s\n", bound.error().message.c_str());
      std::abort();
    }
    return bound.value().second;  // the socket stays open, unlistened, until the process ends
  }();
  return port;
}

}  // namespace ids::testsupport
