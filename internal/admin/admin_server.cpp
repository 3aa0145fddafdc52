#include "internal/admin/admin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ids::admin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kTextType = "text/plain; charset=utf-8";
const std::string kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// What one request may send: its line, headers and body together. httplib 0.11 bounds each header
// line only after buffering all of it and does not bound their number, so the limit is kept here,
// in the stream it reads from. Probes and scrapes send a few hundred bytes.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A connection serves a few requests, then closes, so it cannot hold a thread for long.
constexpr std::size_t kKeepAliveMaxRequests = 10;
constexpr std::chrono::seconds kKeepAliveTimeout{2};
constexpr std::size_t kReadBufferBytes = 4096;

// Waits until the socket is ready for `events` or the deadline passes. An error or a hang-up
// counts as ready, so that the recv or send that follows reports it.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  }
  ip = text.data();
}

// One connection as httplib reads and writes it: every request has a byte budget, a deadline for
// all of its reading and one for all of its writing, so a client trickling bytes is cut off at
// the time-out rather than at each idle gap. Reads are buffered because httplib reads lines a
// byte at a time.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, milliseconds readTimeout, milliseconds writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void BeginRequest() {
    budget_ = kMaxRequestBytes;
    readDeadline_ = Clock::now() + readTimeout_;
    writeDeadline_.reset();
  }
  bool Buffered() const { return begin_ < end_; }

  bool is_readable() const override { return Buffered() || WaitFor(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, WriteDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) return -1;
    if (!Buffered()) {
      const ssize_t filled = Fill();
      if (filled <= 0) return filled;
    }
    const std::size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = WriteDeadline();
    for (;;) {
      if (!WaitFor(fd_, POLLOUT, deadline)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // The write deadline starts with the first write of the answer, after the handler ran.
  Clock::time_point WriteDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeTimeout_;
    return *writeDeadline_;
  }

  ssize_t Fill() {
    begin_ = end_ = 0;
    for (;;) {
      if (!WaitFor(fd_, POLLIN, readDeadline_)) return -1;
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n >= 0) {
        end_ = static_cast<std::size_t>(n);
        return n;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  int fd_;
  milliseconds readTimeout_;
  milliseconds writeTimeout_;
  std::size_t budget_ = 0;
  Clock::time_point readDeadline_{};
  mutable std::optional<Clock::time_point> writeDeadline_;
  std::array<char, kReadBufferBytes> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The threads that serve connections. Threads are started by StartAdminServer, so a failure to
// start them is an error value there. When all are busy and as many connections wait, the
// listener blocks in Enqueue and later clients wait in the kernel's accept queue, not in memory.
class WorkerPool {
 public:
  ~WorkerPool() { Shutdown(); }

  Status Start(std::size_t threads) {
    maxPending_ = threads;
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      Shutdown();
      return Error{std::string("admin endpoint: cannot start its threads: ") + e.what()};
    }
    return {};
  }

  void Enqueue(std::function<void()> job) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < maxPending_ || shutdown_; });
    if (shutdown_) {
      lock.unlock();
      job();  // the job only closes its socket by now
      return;
    }
    jobs_.push_back(std::move(job));
    notEmpty_.notify_one();
  }

  // Runs the jobs already queued, then joins. Later calls do nothing.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        notFull_.notify_one();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::function<void()>> jobs_;
  std::size_t maxPending_ = 1;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// httplib owns and deletes the queue it gets from new_task_queue; the pool stays ours.
class PoolHandle final : public httplib::TaskQueue {
 public:
  explicit PoolHandle(WorkerPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool& pool_;
};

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
  return (req.method == "GET" || req.method == "HEAD") && !req.has_header("Content-Length") &&
         !req.has_header("Transfer-Encoding");
}

}  // namespace

class AdminHttpServer final : public httplib::Server {
 public:
  AdminHttpServer(const AdminOptions& options, AdminHandlers handlers)
      : readTimeout_(options.readTimeout), writeTimeout_(options.writeTimeout) {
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
    // httplib's default adds SO_REUSEPORT, which lets a second process bind the same port and
    // share its clients instead of failing.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_read_timeout(options.readTimeout);
    set_write_timeout(options.writeTimeout);
    set_payload_max_length(kMaxRequestBytes);
    set_keep_alive_max_count(kKeepAliveMaxRequests);
    set_keep_alive_timeout(kKeepAliveTimeout.count());
    new_task_queue = [this] { return new PoolHandle(pool_); };
  }

  ~AdminHttpServer() override {
    // A socket bound but never handed to the listener is still ours to close.
    if (!listenerStarted_) {
      const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
      if (sock != INVALID_SOCKET) ::close(sock);
    }
    pool_.Shutdown();
  }

  Status StartPool(std::size_t threads) { return pool_.Start(threads); }

  void Listen() {
    listenerStarted_ = true;
    try {
      listen_after_bind();
    } catch (...) {
      // Nothing to hand it to on this thread; the closed port shows it to the probes.
    }
    listenerDone_ = true;
  }
  bool ListenerDone() const { return listenerDone_; }

  // Ends the open connections now and every one accepted from here on.
  void CloseConnections() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool registered = false;
    {
      std::lock_guard lock(mu_);
      if (!closing_) registered = open_.insert(sock).second;
    }
    if (registered) {
      try {
        Serve(sock);
      } catch (...) {
        // An exception here would end the worker thread and the process with it.
      }
      std::lock_guard lock(mu_);
      open_.erase(sock);
    }
    // Closed only once unregistered, so CloseConnections never shuts a reused descriptor.
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void Serve(int sock) {
    // httplib writes an answer's head and body apart; without this, Nagle holds the body back
    // until the client's delayed ACK on every kept-alive request.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ConnectionStream stream(sock, readTimeout_, writeTimeout_);
    for (std::size_t served = 0; served < kKeepAliveMaxRequests; ++served) {
      if (served > 0 && !stream.Buffered() &&
          !WaitFor(sock, POLLIN, Clock::now() + kKeepAliveTimeout)) {
        return;
      }
      stream.BeginRequest();
      const bool last = served + 1 == kKeepAliveMaxRequests;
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
          });
      // Without `keep` the request did not parse or left a body behind: its answer is the last.
      if (!written || closedByClient || !keep) return;
    }
  }

  milliseconds readTimeout_;
  milliseconds writeTimeout_;
  WorkerPool pool_;
  std::atomic<bool> listenerStarted_{false};
  std::atomic<bool> listenerDone_{false};
  std::mutex mu_;
  std::unordered_set<int> open_;
  bool closing_ = false;
};

AdminServer::~AdminServer() { Stop(); }

void AdminServer::Stop() {
  if (!listener_.joinable()) return;
  server_->CloseConnections();
  server_->stop();
  listener_.join();
}

Result<std::unique_ptr<AdminServer>> StartAdminServer(const AdminOptions& options,
                                                      AdminHandlers handlers) {
  if (!handlers.metrics || !handlers.live || !handlers.ready) {
    return Error{"admin endpoint: every handler must be set"};
  }
  if (options.threads == 0) return Error{"admin endpoint: needs at least one thread"};
  if (options.readTimeout <= milliseconds::zero() || options.writeTimeout <= milliseconds::zero()) {
    return Error{"admin endpoint: time-outs must be positive"};
  }
  const std::string where = options.host + ":" + std::to_string(options.port);
  try {
    std::unique_ptr<AdminServer> admin(new AdminServer());
    admin->server_ = std::make_unique<AdminHttpServer>(options, std::move(handlers));
    AdminHttpServer& server = *admin->server_;

    errno = 0;
    int port = -1;
    if (options.port == 0) {
      port = server.bind_to_any_port(options.host);
    } else if (server.bind_to_port(options.host, options.port)) {
      port = options.port;
    }
    if (port <= 0) {
      const int err = errno;
      std::string message = "admin endpoint: cannot listen on " + where;
      if (err != 0) message += ": " + std::error_code(err, std::generic_category()).message();
      return Error{std::move(message)};
    }
    admin->port_ = static_cast<uint16_t>(port);

    if (Status started = server.StartPool(options.threads); !started) return started.error();
    admin->listener_ = std::thread([&server] { server.Listen(); });
    // httplib's stop() is lost if it comes before the listener marks itself running.
    while (!server.is_running() && !server.ListenerDone()) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (!server.is_running()) {
      admin->Stop();
      return Error{"admin endpoint: listener on " + where + " ended at start"};
    }
    return admin;
  } catch (const std::exception& e) {
    return Error{"admin endpoint on " + where + ": " + e.what()};
  }
}

}  // namespace ids::admin
