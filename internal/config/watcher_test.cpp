/*
 * Tests that a Settings object follows its configuration file on disk: edits in place, replacement
 * by rename, link swaps, broken content, removal, and stopping and restarting. A test places the
 * file first, then calls Start, which reads it and begins watching, and then changes the
 * directory. The handler from Changes records what it sees under a mutex, and the test thread
 * waits on that record with a time limit. The first read in Start does not reach the handler, so
 * the record holds only what came after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/settings.h"
#include "internal/config/test_util.h"

namespace ids::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Upper limit for a single wait; a wait whose condition is met returns at once, so only failures
// take this long.
constexpr auto kTimeout = std::chrono::seconds(5);

// Records the value of log.level that the change handler sees on each call, and why a re-read
// failed ("" when it did not).
class Changes {
 public:
  // The returned function keeps a pointer to this recorder and a reference to `settings`, so both
  // must outlive the watching.
  std::function<void(const Status&)> Handler(const Settings& settings) {
    return [this, &settings](const Status& read) {
      // Read before mu_ is taken, so the recorder's lock is not held during the call into
      // settings.
      std::string level = settings.GetString("log.level");
      std::lock_guard lock(mu_);
      // Both vectors grow under the same lock, so equal indexes belong to the same call.
      seen_.push_back(std::move(level));
      failures_.push_back(read.ok() ? "" : read.error().message);
      cv_.notify_all();
    };
  }

  // Returns a copy, because the handler may append as soon as the lock is released.
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  // Looks at the latest value only, so calls in between with another value do no harm. A value
  // already recorded returns true without waiting; false means the time ran out.
  bool WaitForValue(const std::string& value) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTimeout, [&] { return !seen_.empty() && seen_.back() == value; });
  }

  bool WaitForCalls(size_t calls) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTimeout, [&] { return seen_.size() >= calls; });
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::vector<std::string> failures_;
};

// Polls every 5 ms, for states such as Watching() that do not signal cv_. The condition is tested
// before the clock, so it runs at least once.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Level(const std::string& level) { return "log:\n  level: " + level + "\n"; }

// Members are destroyed in reverse order: settings_ first, then changes_, and dir_ last, so the
// directory outlasts the watcher too.
class WatcherTest : public ::testing::Test {
 protected:
  // Reads the configuration already placed in the directory and starts watching it.
  void Start() {
    // The name is given without its extension; the tests write ids_config.yaml.
    settings_.SetConfigLocation(dir_.Path().string(), "ids_config");
    Status read = settings_.ReadInConfig();
    ASSERT_TRUE(read.ok()) << read.error().message;
    Status watch = settings_.WatchConfig(changes_.Handler(settings_));
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    ASSERT_TRUE(settings_.Watching());
  }

  // Puts a complete new file in place in one step, so the name points to a different file and the
  // old one is never written to.
  void RenameOver(const std::string& content) {
    dir_.Write("ids_config.yaml.tmp", content);
    fs::rename(dir_.File("ids_config.yaml.tmp"), dir_.File("ids_config.yaml"));
  }

  // A mounted ConfigMap: the file is a link through ..data into a timestamped directory, and an
  // update re-points ..data by renaming a fresh link over it.
  void ConfigMapVersion(const std::string& version, const std::string& content) {
    // The version directory must exist before SwapConfigMap points a link at it.
    fs::create_directory(dir_.File(version));
    dir_.Write(version + "/ids_config.yaml", content);
  }
  void SwapConfigMap(const std::string& from, const std::string& to) {
    // The target is a bare name, resolved from the directory that holds the link. Renaming moves
    // the link itself, not what it points to.
    fs::create_directory_symlink(to, dir_.File("..data_tmp"));
    fs::rename(dir_.File("..data_tmp"), dir_.File("..data"));
    // Removed only after the swap, so ..data leads to an existing directory throughout.
    fs::remove_all(dir_.File(from));
  }

  TempDir dir_;
  Changes changes_;
  Settings settings_;  // after changes_: the watcher stops before the recorder goes
};

TEST_F(WatcherTest, InPlaceEditIsReadAndOtherFilesAreIgnored) {
  dir_.Write("ids_config.yaml", Level("INFO"));
  Start();
  dir_.Write("other.yaml", Level("ERROR"));
  dir_.Write("ids_config.yaml", Level("WARN"));
  ASSERT_TRUE(changes_.WaitForValue("WARN"));
  // An exact match: had the write to other.yaml caused a call, an earlier entry would stand before
  // "WARN".
  EXPECT_EQ(changes_.Seen(), std::vector<std::string>{"WARN"});
  dir_.Write("ids_config.yaml", Level("DEBUG"));
  EXPECT_TRUE(changes_.WaitForValue("DEBUG"));
}

TEST_F(WatcherTest, RenameOverTheFileIsRead) {
  dir_.Write("ids_config.yaml", Level("INFO"));
  Start();
  RenameOver(Level("ERROR"));
  ASSERT_TRUE(changes_.WaitForValue("ERROR"));
  RenameOver(Level("DEBUG"));
  EXPECT_TRUE(changes_.WaitForValue("DEBUG"));
}

TEST_F(WatcherTest, ConfigMapLinkSwapIsRead) {
  ConfigMapVersion("..2026_a", Level("INFO"));
  fs::create_directory_symlink("..2026_a", dir_.File("..data"));
  // The path runs ids_config.yaml, ..data, ..2026_a. Later swaps replace only the middle link, so
  // the watcher has to notice a change that leaves ids_config.yaml itself untouched.
  fs::create_symlink("..data/ids_config.yaml", dir_.File("ids_config.yaml"));
  Start();
  EXPECT_EQ(settings_.GetString("log.level"), "INFO");

  ConfigMapVersion("..2026_b", Level("DEBUG"));
  SwapConfigMap("..2026_a", "..2026_b");
  ASSERT_TRUE(changes_.WaitForValue("DEBUG"));
  // A watch on the file itself would be lost after the first swap.
  ConfigMapVersion("..2026_c", Level("ERROR"));
  SwapConfigMap("..2026_b", "..2026_c");
  EXPECT_TRUE(changes_.WaitForValue("ERROR"));
  // The reported path stays that of the outer link, not of the version directory behind it.
  EXPECT_EQ(settings_.ConfigFileUsed(), dir_.File("ids_config.yaml"));
}

TEST_F(WatcherTest, UnparsableEditKeepsTheLayerAndTellsTheHandlerWhy) {
  dir_.Write("ids_config.yaml", Level("WARN"));
  Start();
  dir_.Write("ids_config.yaml", "log: [unclosed\n");
  // The level does not change here, so the test waits for the call itself; front() below also
  // needs at least one entry.
  ASSERT_TRUE(changes_.WaitForCalls(1));
  EXPECT_EQ(changes_.Seen().front(), "WARN");
  const std::string why = changes_.Failures().front();
  // The file and the parser's own words.
  EXPECT_NE(why.find(dir_.File("ids_config.yaml")), std::string::npos) << why;
  EXPECT_NE(why.find("line"), std::string::npos) << why;
  EXPECT_TRUE(settings_.Watching());
  dir_.Write("ids_config.yaml", Level("ERROR"));
  ASSERT_TRUE(changes_.WaitForValue("ERROR"));
  // A good read after the bad one reports no failure, so the error does not stick.
  EXPECT_EQ(changes_.Failures().back(), "");
}

TEST_F(WatcherTest, RemovalEndsWatchingForGood) {
  dir_.Write("ids_config.yaml", Level("WARN"));
  Start();
  fs::remove(dir_.File("ids_config.yaml"));
  // Removal does not call the handler, so there is no record to wait for and the state is polled.
  ASSERT_TRUE(Eventually([&] { return !settings_.Watching(); }));
  dir_.Write("ids_config.yaml", Level("ERROR"));
  // The watcher thread has ended, so nothing can notice the new file any more.
  EXPECT_TRUE(changes_.Seen().empty());
  // The value from the last good read outlives the file.
  EXPECT_EQ(settings_.GetString("log.level"), "WARN");
}

TEST_F(WatcherTest, StopWatchingJoinsTheThread) {
  dir_.Write("ids_config.yaml", Level("INFO"));
  Start();
  // A second watch is refused while one is running.
  EXPECT_FALSE(settings_.WatchConfig([](const Status&) {}).ok());
  settings_.StopWatching();
  EXPECT_FALSE(settings_.Watching());
  dir_.Write("ids_config.yaml", Level("ERROR"));
  // Can be checked without a wait: once StopWatching has returned, no thread is left to call the
  // handler.
  EXPECT_TRUE(changes_.Seen().empty());
  // Watching can start again.
  ASSERT_TRUE(settings_.WatchConfig(changes_.Handler(settings_)).ok());
  dir_.Write("ids_config.yaml", Level("DEBUG"));
  EXPECT_TRUE(changes_.WaitForValue("DEBUG"));
}

// Uses no fixture, as no file is involved: without an earlier ReadInConfig the call fails and
// leaves Watching() false.
TEST(WatchConfigTest, NeedsAFileReadFirst) {
  Settings settings;
  EXPECT_FALSE(settings.WatchConfig([](const Status&) {}).ok());
  EXPECT_FALSE(settings.Watching());
}

}  // namespace
}  // namespace ids::config
