#pragma once

// The process logger. Every thread logs through the one instance; the threshold is an atomic cell
// so the configuration watcher can change it while workers log. A line is formatted on the
// calling thread and written to the output in one write under the output lock.
//
// Line form: <local time with ms and zone>\t<coloured LEVEL>\t<dir/file.cpp:line>\t<message>\n
//
// Arguments carry outside text (answers of Druid and the sites service, fields of records, client
// errors): their control characters are escaped (\n, \t, \xNN, \u00NN), so that no peer can end a
// line, forge one or drive the terminal. The template's own line breaks stay, and so does text
// passed as Verbatim (indented dumps that this program made).

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/result/result.h"
#include "internal/metrics/registry.h"
#include "internal/utils/go_format.h"

namespace ids::utils {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// "DEBUG", "INFO", ... as written in lines.
std::string_view LevelName(Level level);
// Lower-case name ("debug", "info", ...) as the level-change messages print it.
std::string_view LevelLowerName(Level level);
// Maps a configured level name to a threshold: exact "DEBUG", "INFO", "WARN", "ERROR", "FATAL";
// anything else is info.
Level LevelFromName(std::string_view name);

// A message template together with the position of the code that logs it.
struct LogFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& tmpl,  // NOLINT(google-explicit-constructor)
      std::source_location loc = std::source_location::current())
      : text(tmpl), where(loc) {}

  std::string_view text;
  std::source_location where;
};

// Thrown by a panic-level message to unwind the calling thread (running its clean-up). It is
// deliberately not a std::exception so that no ordinary handler swallows it; RunUntilPanic ends
// the process once the stack is unwound.
struct PanicUnwind {
  std::string message;
};

// "dir/file.cpp:line" from a source position; the whole path when it has fewer than two '/'.
std::string CallerText(std::string_view file, uint_least32_t line);
// ISO 8601 local time with milliseconds and zone ("Z" at offset 0, else +hhmm).
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when);
// One complete line, line feed included.
std::string EncodeLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view caller, std::string_view message);

class IdsLogger {
 public:
  explicit IdsLogger(Level threshold, int fd = STDOUT_FILENO);
  IdsLogger(const IdsLogger&) = delete;
  IdsLogger& operator=(const IdsLogger&) = delete;

  template <class... A>
  void Debug(LogFormat f, const A&... args) {
    Log(Level::Debug, f, args...);
  }
  template <class... A>
  void Info(LogFormat f, const A&... args) {
    Log(Level::Info, f, args...);
  }
  template <class... A>
  void Warn(LogFormat f, const A&... args) {
    Log(Level::Warn, f, args...);
  }
  template <class... A>
  void Error(LogFormat f, const A&... args) {
    Log(Level::Error, f, args...);
  }

  // A named event: bumps its counter, also when the threshold filters the line out, and writes its
  // line, in one call so that the count and the lines cannot drift apart.
  template <class... A>
  void Debug(metrics::Counter& event, LogFormat f, const A&... args) {
    event.Inc();
    Log(Level::Debug, f, args...);
  }
  template <class... A>
  void Info(metrics::Counter& event, LogFormat f, const A&... args) {
    event.Inc();
    Log(Level::Info, f, args...);
  }
  template <class... A>
  void Warn(metrics::Counter& event, LogFormat f, const A&... args) {
    event.Inc();
    Log(Level::Warn, f, args...);
  }
  template <class... A>
  void Error(metrics::Counter& event, LogFormat f, const A&... args) {
    event.Inc();
    Log(Level::Error, f, args...);
  }

  // Writes the line (when the threshold allows) and unwinds the calling thread.
  template <class... A>
  [[noreturn]] void Panic(LogFormat f, const A&... args) {
    std::string message = GoFormatText(ArgText::kControlsEscaped, f.text, args...);
    if (Enabled(Level::Panic)) WriteLine(Level::Panic, f.where, message, true);
    throw PanicUnwind{std::move(message)};
  }
  // Writes the line (when the threshold allows) and ends the process with status 1 at once.
  template <class... A>
  [[noreturn]] void Fatal(LogFormat f, const A&... args) {
    if (Enabled(Level::Fatal)) {
      WriteLine(Level::Fatal, f.where, GoFormatText(ArgText::kControlsEscaped, f.text, args...),
                true);
    }
    ExitFatal();
  }

  // A message given as one text without a template, attributed to `where`; its control characters
  // are escaped.
  void Text(Level level, std::string_view message, const std::source_location& where);

  // Callers check this before building costly debug arguments (batch dumps, query texts).
  bool Enabled(Level level) const {
    return static_cast<int8_t>(level) >= atom_.load(std::memory_order_relaxed);
  }
  Level Threshold() const { return static_cast<Level>(atom_.load(std::memory_order_relaxed)); }
  void SetThreshold(Level level) {
    atom_.store(static_cast<int8_t>(level), std::memory_order_relaxed);
  }

  // Synchronises the output with its device (fsync); fails on pipes and terminals.
  Status Sync();

 private:
  template <class... A>
  void Log(Level level, const LogFormat& f, const A&... args) {
    if (!Enabled(level)) return;
    WriteLine(level, f.where, GoFormatText(ArgText::kControlsEscaped, f.text, args...), false);
  }
  void WriteLine(Level level, const std::source_location& where, std::string_view message,
                 bool sync);
  [[noreturn]] static void ExitFatal();

  std::atomic<int8_t> atom_;
  int fd_;
  std::mutex output_lock_;
};

// The process logger. Before InitLogger it is an info-level logger on standard output.
IdsLogger& Log();

// Makes the process logger (on `fd`, standard output by default) and logs its level.
void InitLogger(std::string_view level_name, int fd = STDOUT_FILENO);
// Changes the threshold; the "Setting log level to" line obeys the old threshold.
void SetLogLevel(std::string_view level_name);
// Flushes the output; a failure is written straight to standard output.
void CleanLogger();

[[noreturn]] void EndProcessAfterPanic();

// Runs `body`; a panic-level message inside it unwinds `body` and then ends the process with
// status 2 without waiting for other threads.
template <class F>
void RunUntilPanic(F&& body) {
  try {
    body();
  } catch (const PanicUnwind&) {
    EndProcessAfterPanic();
  }
}

}  // namespace ids::utils
