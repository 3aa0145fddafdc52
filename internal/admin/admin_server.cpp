#include "internal/admin/admin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/admin/admin_routes.h"

namespace ids::admin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadBufferBytes = 4096;
// Connections open at once. Past that the one that has waited longest for its request is closed,
// so a crowd of idle clients can neither exhaust descriptors nor keep a fresh probe out.
constexpr std::size_t kMaxConnections = 64;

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

// One client connection. It waits in the WaitingRoom until its request's head has arrived, so a
// worker never waits for a client's bytes; only the answer's writing can hold a worker, for at
// most the write time-out.
struct Connection {
  int fd = -1;
  std::string received;      // bytes read and not yet served (a pipelined request may follow)
  std::size_t searched = 0;  // of `received`, for the head's end
  std::size_t served = 0;
  bool idle = false;  // kept alive, no byte of the next request yet
  Clock::time_point since{};
  Clock::time_point deadline{};
};

// A connection as httplib reads and writes it for one request: reads come from the head already
// received, writes have one deadline for the whole answer. GET and HEAD have no body, and other
// methods are refused before a body is read, so nothing is read from the socket here.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, milliseconds writeTimeout)
      : conn_(conn), writeTimeout_(writeTimeout) {}
  ~ConnectionStream() override { conn_.received.erase(0, begin_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool is_readable() const override { return begin_ < conn_.received.size(); }
  bool is_writable() const override { return WaitFor(conn_.fd, POLLOUT, WriteDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!is_readable()) return -1;
    const std::size_t n = std::min(size, conn_.received.size() - begin_);
    std::memcpy(ptr, conn_.received.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = WriteDeadline();
    for (;;) {
      if (!WaitFor(conn_.fd, POLLOUT, deadline)) return -1;
      const ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(conn_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(conn_.fd, false, ip, port);
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  // The write deadline starts with the first write of the answer, after the handler ran.
  Clock::time_point WriteDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeTimeout_;
    return *writeDeadline_;
  }

  Connection& conn_;
  milliseconds writeTimeout_;
  std::size_t begin_ = 0;
  mutable std::optional<Clock::time_point> writeDeadline_;
};

void Close(const Connection& conn) {
  ::shutdown(conn.fd, SHUT_RDWR);
  ::close(conn.fd);
}

using ConnectionPtr = std::shared_ptr<Connection>;

// Where connections wait for their next request's head, all on one thread that polls them: a
// connection costs a descriptor and its bytes here, not a thread. A head that is not complete by
// its deadline (the read time-out from the first byte, or the keep-alive idle time before it) or
// outgrows the request budget closes the connection without an answer.
class WaitingRoom {
 public:
  using Dispatch = std::function<void(ConnectionPtr)>;

  WaitingRoom(milliseconds readTimeout, Dispatch dispatch)
      : readTimeout_(readTimeout), dispatch_(std::move(dispatch)) {}
  ~WaitingRoom() { Stop(); }
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  Status Start() {
    std::lock_guard lock(mu_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      return Error{std::string("admin endpoint: eventfd: ") + std::strerror(errno)};
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return Error{std::string("admin endpoint: cannot start its threads: ") + e.what()};
    }
    return {};
  }

  // A connection just accepted: its whole request is due within the read time-out.
  void Accept(int fd) {
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->deadline = Clock::now() + readTimeout_;
    Hand(std::move(conn));
  }

  // A connection kept alive after an answer.
  void Return(ConnectionPtr conn) {
    conn->idle = true;
    conn->searched = 0;
    conn->deadline = Clock::now() + kKeepAliveTimeout;
    Hand(std::move(conn));
  }

  // Closes every waiting connection and every one handed in later; joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      Wake();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (const auto& conn : inbox_) Close(*conn);
    inbox_.clear();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }

  // Connections handed to the workers and not yet back or closed; they count towards the bound.
  std::atomic<std::size_t> busy{0};

 private:
  void Hand(ConnectionPtr conn) {
    conn->since = Clock::now();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        Close(*conn);
        return;
      }
      inbox_.push_back(std::move(conn));
      Wake();
    }
  }

  // Called with mu_ held: Stop closes the descriptor under it.
  void Wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // Fails only when the counter is full, and then a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void Run() {
    std::vector<ConnectionPtr> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        for (auto& conn : inbox_) waiting.push_back(std::move(conn));
        inbox_.clear();
      }
      // Oldest first: the longest waiters give way to newcomers, which a probe always is.
      std::stable_sort(
          waiting.begin(), waiting.end(),
          [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->since < b->since; });
      while (!waiting.empty() && waiting.size() + busy.load() > kMaxConnections) {
        Close(*waiting.front());
        waiting.erase(waiting.begin());
      }
      std::erase_if(waiting, [this](const ConnectionPtr& conn) { return Settle(conn); });

      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      auto next = Clock::now() + std::chrono::hours(1);
      for (const auto& conn : waiting) {
        fds.push_back(pollfd{conn->fd, POLLIN, 0});
        next = std::min(next, conn->deadline);
      }
      const auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
      const int n =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !Receive(*waiting[i - 1])) waiting[i - 1]->deadline = {};
      }
      std::erase_if(waiting, [this](const ConnectionPtr& conn) { return Settle(conn); });
    }
    for (const auto& conn : waiting) Close(*conn);
    // Only a failing poll ends the loop on its own; later connections are closed at once.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }

  // Reads what has arrived; false when the client closed or the connection failed.
  bool Receive(Connection& conn) {
    std::array<char, kReadBufferBytes> buf;
    for (;;) {
      const ssize_t n = ::recv(conn.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (conn.idle) {
          conn.idle = false;
          conn.deadline = Clock::now() + readTimeout_;
        }
        conn.received.append(buf.data(), static_cast<std::size_t>(n));
        if (conn.received.size() > kMaxRequestBytes) return false;
        continue;
      }
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  // True when the connection leaves the room: handed to a worker, or closed.
  bool Settle(const ConnectionPtr& conn) {
    if (HeadComplete(conn->received, conn->searched)) {
      ++busy;
      dispatch_(conn);
      return true;
    }
    if (Clock::now() < conn->deadline) return false;
    Close(*conn);
    return true;
  }

  milliseconds readTimeout_;
  Dispatch dispatch_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ConnectionPtr> inbox_;  // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
};

// The threads that answer requests whose head has arrived. Threads are started by
// StartAdminServer, so a failure to start them is an error value there. The queue holds at most
// the connections open, which the waiting room bounds.
class WorkerPool {
 public:
  ~WorkerPool() { Shutdown(); }

  Status Start(std::size_t threads) {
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
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// httplib owns and deletes the queue it gets from new_task_queue; the pool stays ours. The
// listener's job only puts the accepted socket into the waiting room, so it runs at once on the
// listener's thread and accepting never waits for a worker.
class ListenerQueue final : public httplib::TaskQueue {
 public:
  explicit ListenerQueue(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { onShutdown_(); }

 private:
  std::function<void()> onShutdown_;
};

}  // namespace

class AdminHttpServer final : public AdminRoutes {
 public:
  AdminHttpServer(const AdminOptions& options, AdminHandlers handlers)
      : AdminRoutes(std::move(handlers)),
        writeTimeout_(options.writeTimeout),
        room_(options.readTimeout, [this](ConnectionPtr conn) {
          pool_.Enqueue([this, conn = std::move(conn)] { Serve(conn); });
        }) {
    // httplib's default adds SO_REUSEPORT, which lets a second process bind the same port and
    // share its clients instead of failing.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_read_timeout(options.readTimeout);
    set_write_timeout(options.writeTimeout);
    new_task_queue = [this] {
      return new ListenerQueue([this] {
        room_.Stop();
        pool_.Shutdown();
      });
    };
  }

  ~AdminHttpServer() override {
    // A socket bound but never handed to the listener is still ours to close.
    if (!listenerStarted_) {
      const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
      if (sock != INVALID_SOCKET) ::close(sock);
    }
    room_.Stop();
    pool_.Shutdown();
  }

  // httplib listens with a backlog of 5; a burst of clients beyond it has its handshakes dropped
  // and retried a second later, a probe among them.
  void WidenBacklog() { ::listen(svr_sock_, static_cast<int>(kMaxConnections)); }

  Status StartThreads(std::size_t threads) {
    if (Status started = pool_.Start(threads); !started) return started;
    return room_.Start();
  }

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

  // Ends the connections being answered now, and every waiting one and every one accepted from
  // here on.
  void CloseConnections() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    room_.Stop();
  }

 private:
  // Runs on the listener's thread for each accepted socket.
  bool process_and_close_socket(socket_t sock) override {
    // httplib writes an answer's head and body apart; without this, Nagle holds the body back
    // until the client's delayed ACK on every kept-alive request.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    room_.Accept(sock);
    return true;
  }

  // On a worker: answers the request whose head has arrived, then closes the connection or
  // returns it to the waiting room.
  void Serve(const ConnectionPtr& conn) {
    bool registered = false;
    {
      std::lock_guard lock(mu_);
      if (!closing_) registered = open_.insert(conn->fd).second;
    }
    bool keep = false;
    if (registered) {
      try {
        keep = Answer(*conn);
      } catch (...) {
        // An exception here would end the worker thread and the process with it.
      }
      std::lock_guard lock(mu_);
      open_.erase(conn->fd);
    }
    --room_.busy;
    // Closed only once unregistered, so CloseConnections never shuts a reused descriptor.
    if (keep) {
      room_.Return(conn);
    } else {
      Close(*conn);
    }
  }

  // True when the connection may carry another request.
  bool Answer(Connection& conn) {
    ConnectionStream stream(conn, writeTimeout_);
    ++conn.served;
    return AdminRoutes::Answer(stream, conn.served == kKeepAliveMaxRequests);
  }

  milliseconds writeTimeout_;
  WorkerPool pool_;
  WaitingRoom room_;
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
    server.WidenBacklog();

    if (Status started = server.StartThreads(options.threads); !started) return started.error();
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
