/*
 * Runs a callback from a background thread when a configuration file changes. Start opens an
 * inotify descriptor and an eventfd and hands them to Loop, which polls both until Join signals
 * the eventfd, the file is deleted or the watch breaks. Loop clears running_ when it ends but
 * leaves the thread and the descriptors to Join, so the next Start or Stop reclaims them. mu_
 * covers the thread and the descriptors; running_ is atomic because Loop and outside readers use
 * it without the lock.
 */
#include "internal/config/config_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace ids::config {
namespace {

// The move-away, attribute and self events have no branch of their own in Loop; they wake it so
// that it resolves the path again. IN_ONLYDIR makes the watch fail on anything but a directory.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The target after following every link; empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

ConfigWatcher::~ConfigWatcher() { Stop(); }

Status ConfigWatcher::Start(const std::string& file, std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Error{"already watching the configuration file"};
  Join();  // a watcher that ended by itself
  if (file.empty()) return Error{"no configuration file has been read"};

  int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return Error{std::string("inotify_init1: ") + std::strerror(errno)};
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // Built before close, which may change errno.
    Error error{std::string("eventfd: ") + std::strerror(errno)};
    ::close(inotify_fd);
    return error;
  }
  // The directory, not the file: renames over the file and re-pointed links replace the inode
  // that a watch on the file would follow.
  const std::string dir = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
  if (::inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask) < 0) {
    ::close(inotify_fd);
    ::close(wake_fd);
    return Status::Ok();
  }
  inotify_fd_ = inotify_fd;
  wake_fd_ = wake_fd;
  // Set before the thread exists, so that a Loop that ends at once cannot have its false
  // overwritten by this true.
  running_.store(true);
  try {
    // The thread holds its own copies of the arguments, and the references in Loop bind to those.
    thread_ = std::thread(&ConfigWatcher::Loop, this, inotify_fd, wake_fd, file, RealPath(file),
                          std::move(on_change));
  } catch (const std::system_error& e) {
    running_.store(false);
    Join();
    return Error{std::string("starting the configuration watcher: ") + e.what()};
  }
  return Status::Ok();
}

void ConfigWatcher::Stop() {
  std::lock_guard lock(mu_);
  Join();
}

void ConfigWatcher::Join() {
  if (thread_.joinable()) {
    // The counter is not read back, so the eventfd stays readable and a wake sent before the
    // thread reaches poll is not lost.
    const uint64_t one = 1;
    // Only a counter overflow could make this write fail; the thread may also have ended already.
    [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed only after the join, because Loop polls these numbers until it returns.
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = -1;
  wake_fd_ = -1;
  running_.store(false);
}

void ConfigWatcher::Loop(int inotify_fd, int wake_fd, const std::string& file,
                         std::string real_path, const std::function<void()>& on_change) {
  const std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
  alignas(inotify_event) std::array<char, 8192> buf;
  for (bool done = false; !done;) {
    std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    ssize_t len = ::read(inotify_fd, buf.data(), buf.size());
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    const char* end = buf.data() + len;
    for (const char* p = buf.data(); p < end && !done;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      // Overflow means lost events; IGNORED means the directory's watch is gone.
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        done = true;
        break;
      }
      const bool names_file = event->len > 0 && std::string_view(event->name) == name;
      std::string current = RealPath(file);
      // The second test catches links re-pointed higher up: the event then carries another name,
      // but the resolved path differs. Creating and writing a file can run the callback twice, for
      // IN_CREATE and for IN_CLOSE_WRITE.
      if ((names_file && (event->mask & (IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO)) != 0) ||
          (!current.empty() && current != real_path)) {
        real_path = std::move(current);
        on_change();
      } else if (names_file && (event->mask & IN_DELETE) != 0) {
        done = true;
      }
    }
  }
  running_.store(false);
}

}  // namespace ids::config
