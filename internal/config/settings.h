#pragma once

// The settings store: environment, YAML file and program defaults, consulted in that order for
// every read of a dotted, case-insensitive key.
//
// Threads: the owner configures the store (location, defaults, environment switch) and reads it;
// the watcher thread replaces the file layer and runs the change handler. The file layer is an
// immutable tree swapped whole under a lock, so reads never see a half-built layer. The
// environment is consulted at each read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result/result.h"
#include "internal/config/config_dir.h"
#include "internal/config/config_watcher.h"

namespace ids::config {

namespace settings_detail {
struct Mapping;
struct Scalar;
}  // namespace settings_detail

class Settings {
 public:
  Settings();
  // Stops the watcher.
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // One search directory (an empty `dir` gives none) and the file base name (empty keeps
  // "config"). Forgets the file found before, so the next read searches again.
  void SetConfigLocation(std::string_view dir, std::string_view name);

  // Reads the configuration file as YAML, whatever its extension. The first read searches for the
  // file; later reads use the file found then. On any failure the file layer stays as it was.
  Status ReadInConfig();
  // Path of the file found by the first successful search; empty before.
  std::string ConfigFileUsed() const;

  void SetDefault(std::string_view key, std::string value);
  // From now on every read looks at the environment first: the key upper-cased, dots kept.
  void AutomaticEnv();

  // Typed reads. They never fail: a missing key or a value that does not convert reads as the
  // zero value of the type.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int32_t GetInt32(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  uint32_t GetUint32(std::string_view key) const;
  uint64_t GetUint64(std::string_view key) const;
  // A boolean read without leniency, for settings where a typo must not silently mean false:
  // true, True, TRUE, t, T, 1 and false, False, FALSE, f, F, 0, written plain, quoted or in the
  // environment. A missing key reads as false; any other value ("yes", "on", 2) is an error that
  // names the key and the value.
  Result<bool> GetStrictBool(std::string_view key) const;

  // Every key (lower-cased) given to a typed read since construction, found or not: what the
  // program actually consults, so that deployment files can be checked against it.
  std::set<std::string> KeysRead() const;

  // Watches the directory of the file found by ReadInConfig on a thread of its own. A change of
  // the file re-reads it and then runs `on_change` on that thread with the outcome of the re-read
  // (after a failed one the previous layer stays).
  // Removal of the file or a failing watcher ends watching for good. Fails when no file has been
  // read, when already watching, or when the watcher cannot be created; a directory that cannot
  // be added to the watcher is not an error, its changes just go unnoticed.
  Status WatchConfig(std::function<void(const Status& read)> on_change);
  // Ends watching and joins the watcher thread. Must not be called from `on_change`.
  void StopWatching();
  // True while the watcher thread runs.
  bool Watching() const { return watcher_.Running(); }

 private:
  settings_detail::Scalar Lookup(std::string_view key) const;
  std::string FindConfigFile() const;

  mutable std::shared_mutex mu_;
  std::string dir_;                                             // guarded by mu_
  std::string name_ = "config";                                 // guarded by mu_
  std::string config_file_;                                     // guarded by mu_
  std::shared_ptr<const settings_detail::Mapping> file_layer_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> defaults_;    // guarded by mu_
  std::atomic<bool> automatic_env_{false};

  mutable std::mutex keys_mu_;
  mutable std::set<std::string, std::less<>> keys_read_;  // guarded by keys_mu_

  ConfigWatcher watcher_;
};

}  // namespace ids::config
