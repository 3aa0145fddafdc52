#pragma once

// Watches the configuration file for changes on a thread of its own.
//
// Threads: the owner starts and stops it (Start and Stop exclude each other); `on_change` runs on
// the watcher thread. Running() may be asked from any thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/result/result.h"

namespace ids::config {

class ConfigWatcher {
 public:
  ConfigWatcher() = default;
  // Stops the thread.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Watches the directory of `file` and runs `on_change` after every change of the file: written,
  // replaced by a rename, or re-pointed when it is a link. Removal of the file or a failing
  // watcher ends watching for good. Fails when `file` is empty, when already running, or when the
  // watcher cannot be created; a directory that cannot be added to the watcher is not an error,
  // its changes just go unnoticed.
  Status Start(const std::string& file, std::function<void()> on_change);
  // Ends watching and joins the thread. Must not be called from `on_change`.
  void Stop();
  // True while the thread runs.
  bool Running() const { return running_.load(); }

 private:
  void Join();
  void Loop(int inotify_fd, int wake_fd, const std::string& file, std::string real_path,
            const std::function<void()>& on_change);

  std::mutex mu_;  // serialises Start and Stop
  std::thread thread_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> running_{false};
};

}  // namespace ids::config
