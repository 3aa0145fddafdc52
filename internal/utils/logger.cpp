/*
 * Builds log lines and writes them to a file descriptor, and keeps the process-wide logger. A
 * message that passes the threshold reaches WriteLine, which counts it, has EncodeLine build the
 * complete line on the calling thread, and holds the instance's lock only while the bytes go out.
 * InitLogger publishes a new instance through the atomic g_logger, which Log() reads on each call;
 * until then Log() returns a default info-level logger. Output goes through write() and not
 * through stdio, so a line survives an exit that flushes nothing.
 */
#include "internal/utils/logger.h"

#include "common/text/escape_controls.h"
#include "internal/metrics/service_metrics.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace ids::utils {
namespace {

struct LevelInfo {
  Level level;
  std::string_view upper;
  std::string_view lower;
  int colour;
};

// InfoOf finds a row by position, so the rows must follow the enum's order without gaps. The
// numbers are ANSI foreground colours, for instance 31 for red.
constexpr std::array<LevelInfo, 7> kLevels{{
    {Level::Debug, "DEBUG", "debug", 35},
    {Level::Info, "INFO", "info", 34},
    {Level::Warn, "WARN", "warn", 33},
    {Level::Error, "ERROR", "error", 31},
    {Level::DPanic, "DPANIC", "dpanic", 31},
    {Level::Panic, "PANIC", "panic", 31},
    {Level::Fatal, "FATAL", "fatal", 31},
}};

void countLine(Level level) {
  auto& lines = metrics::Service().logLines;
  switch (level) {
    case Level::Debug:
      return lines.debug.Inc();
    case Level::Info:
      return lines.info.Inc();
    case Level::Warn:
      return lines.warn.Inc();
    case Level::Error:
      return lines.error.Inc();
    // Both panic levels share one counter.
    case Level::DPanic:
    case Level::Panic:
      return lines.panic.Inc();
    case Level::Fatal:
      return lines.fatal.Inc();
  }
}

// Level::Debug (-1) maps to row 0 and Level::Fatal (5) to row 6. The index is not checked, so
// `level` must be one of the enum's values.
const LevelInfo& InfoOf(Level level) {
  return kLevels[static_cast<size_t>(static_cast<int>(level) + 1)];
}

// `width` is a minimum and longer numbers are not cut: 7 with width 3 gives "007", 2026 with width
// 1 gives "2026".
void AppendDigits(std::string& out, long value, int width) {
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  for (auto n = static_cast<int>(res.ptr - buf.data()); n < width; ++n) out += '0';
  out.append(buf.data(), res.ptr);
}

// Writes all of `data`, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write has transferred nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return ids::Error{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The process logger is replaced by InitLogger; earlier instances are kept alive because other
// threads may still hold a reference to them.
std::atomic<IdsLogger*> g_logger{nullptr};

IdsLogger& DefaultLogger() {
  static IdsLogger logger(Level::Info);
  return logger;
}

}  // namespace

std::string_view LevelName(Level level) { return InfoOf(level).upper; }
std::string_view LevelLowerName(Level level) { return InfoOf(level).lower; }

Level LevelFromName(std::string_view name) {
  if (name == "DEBUG") return Level::Debug;
  if (name == "INFO") return Level::Info;
  if (name == "WARN") return Level::Warn;
  if (name == "ERROR") return Level::Error;
  if (name == "FATAL") return Level::Fatal;
  return Level::Info;
}

std::string CallerText(std::string_view path, uint_least32_t line) {
  if (path.empty()) return "undefined";
  const size_t last = path.rfind('/');
  // With the only '/' at position 0, `last - 1` would wrap round to npos, the search would find
  // that same slash, and "/a.cpp" would lose it.
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  std::string out(path);
  out += ':';
  AppendDigits(out, static_cast<long>(line), 1);
  return out;
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // Both casts truncate towards zero: 1500 ms before the epoch gives -1 s and -500 ms, which the
  // correction below turns into -2 s and 500 ms.
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  if (millis < 0) {  // times before the epoch round towards the earlier second
    secs -= seconds(1);
    millis += 1000;
  }
  const time_t t = static_cast<time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1L, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  out += '.';
  AppendDigits(out, static_cast<long>(millis), 3);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the divisions work on the magnitude: -19800 s gives "-", then
  // 5 h and 30 min, thus "-0530".
  if (offset < 0) offset = -offset;
  AppendDigits(out, offset / 3600, 2);
  AppendDigits(out, (offset % 3600) / 60, 2);
}

// `message` is copied as it is, line breaks included; escaping has to happen before this call.
std::string EncodeLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view caller, std::string_view message) {
  const LevelInfo& info = InfoOf(level);
  std::string line;
  line.reserve(64 + caller.size() + message.size());
  AppendLogTime(line, when);
  line += "\t\x1b[";
  AppendDigits(line, info.colour, 1);
  line += 'm';
  line += info.upper;
  line += "\x1b[0m\t";
  line += caller;
  line += '\t';
  line += message;
  line += '\n';
  return line;
}

IdsLogger::IdsLogger(Level threshold, int fd) : atom_(static_cast<int8_t>(threshold)), fd_(fd) {}

void IdsLogger::Text(Level level, std::string_view message, const std::source_location& where) {
  if (!Enabled(level)) return;
  // Text without controls skips the copy. Levels above Error are also synced to the device, but
  // unlike Panic() and Fatal() this neither unwinds nor ends the process.
  if (!HasControls(message)) return WriteLine(level, where, message, level > Level::Error);
  std::string escaped;
  AppendControlsEscaped(escaped, message);
  WriteLine(level, where, escaped, level > Level::Error);
}

void IdsLogger::WriteLine(Level level, const std::source_location& where, std::string_view message,
                          bool sync) {
  // The threshold is not checked here but by the callers. Counting comes first, so a line whose
  // write fails is still counted.
  countLine(level);
  const auto now = std::chrono::system_clock::now();
  const std::string line =
      EncodeLine(now, level, CallerText(where.file_name(), where.line()), message);
  // WriteAll may need several write() calls for one line; the lock keeps other threads' lines from
  // landing between them.
  std::lock_guard<std::mutex> lock(output_lock_);
  if (Status st = WriteAll(fd_, line); !st.ok()) {
    std::string report;
    AppendLogTime(report, now);
    report += " write error: ";
    report += st.error().message;
    report += '\n';
    (void)WriteAll(STDERR_FILENO, report);
  }
  // The result is dropped because fsync fails on pipes and terminals, which are ordinary log
  // outputs.
  if (sync) (void)::fsync(fd_);
}

Status IdsLogger::Sync() {
  if (::fsync(fd_) != 0) {
    const std::string name = fd_ == STDOUT_FILENO ? "/dev/stdout" : "fd " + std::to_string(fd_);
    return ids::Error{"sync " + name + ": " + std::strerror(errno)};
  }
  return {};
}

void IdsLogger::ExitFatal() { std::_Exit(1); }

IdsLogger& Log() {
  // Pairs with the release store in InitLogger: a thread that sees the pointer also sees the fully
  // constructed logger.
  IdsLogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : DefaultLogger();
}

void InitLogger(std::string_view level_name, int fd) {
  const Level level = LevelFromName(level_name);
  // Earlier loggers stay alive: threads that fetched one may still be writing through it.
  static std::mutex made_lock;
  // The vector is never deleted, so its loggers also outlive the destruction of static objects at
  // exit.
  static auto* made = new std::vector<std::unique_ptr<IdsLogger>>();
  IdsLogger* logger = nullptr;
  {
    std::lock_guard<std::mutex> lock(made_lock);
    logger = made->emplace_back(std::make_unique<IdsLogger>(level, fd)).get();
  }
  g_logger.store(logger, std::memory_order_release);
  // Obeys the new threshold: with "ERROR" this info line is not written.
  logger->Info("logger initialized with level: %v", LevelLowerName(level));
}

void SetLogLevel(std::string_view level_name) {
  const Level level = LevelFromName(level_name);
  // One reference serves both steps, so the announcement and the new threshold go to the same
  // logger even if InitLogger runs in between.
  IdsLogger& logger = Log();
  logger.Info("Setting log level to: %s", LevelLowerName(level));
  logger.SetThreshold(level);
}

void CleanLogger() {
  if (Status st = Log().Sync(); !st.ok()) {
    const std::string text = st.error().message + "\n";
    (void)WriteAll(STDOUT_FILENO, text);
  }
}

void EndProcessAfterPanic() {
  // _Exit runs no static destructors and need not flush stdio, so buffered streams are flushed
  // first.
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace ids::utils
