/*
 * Checks the form of log lines, the escaping of arguments, threshold filtering, event counting and
 * the ways a message ends the process. Tests of the line form pass a fixed instant and set the
 * time zone, so they can compare whole strings. The others mostly let a logger write into an
 * unlinked temporary file and read it back, matching only the parts that do not depend on the
 * clock. InitLogger replaces the process-wide logger, so the tests that go through Log() call it
 * first with a descriptor of their own.
 */
#include "internal/utils/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ids::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Sets TZ for one test and restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    // An empty old_ means there was no value to restore. The variable is then removed and not set
    // to "", which glibc would read as UTC.
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// A logger writing into a temporary file that the test reads back.
class CapturedLog {
 public:
  CapturedLog() {
    // A writable array, because mkstemp replaces the X characters in place. The name is unlinked
    // right after opening; the file lives on until the descriptor is closed, so nothing stays
    // behind even when a test fails.
    char name[] = "/tmp/ids-logger-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~CapturedLog() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads with pread and a position of its own, so the descriptor's file offset, which the
  // logger's writes use, does not move. A test can therefore read, log more and read again.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, pos)) > 0; pos += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Splits at line feeds and drops them. Text after the last line feed is left out, so an
  // unfinished line does not count; a message with line breaks of its own yields several entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  int fd_ = -1;
};

// 2026-03-04T07:05:03.007Z
const system_clock::time_point kWhen =
    system_clock::time_point(seconds(1772607903)) + milliseconds(7);

TEST(LoggerLineTest, TimeAndZoneForms) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // one: "XXX-2" gives +0200, and "XXX+5:30" moves 07:05 back to 01:35 with -0530. Berlin is on
  // winter time at this date, hence +0100; that case needs the system's time zone database.
  const Case cases[] = {
      {"UTC0", "2026-03-04T07:05:03.007Z"},
      {"XXX-2", "2026-03-04T09:05:03.007+0200"},
      {"XXX+5:30", "2026-03-04T01:35:03.007-0530"},
      {"Europe/Berlin", "2026-03-04T08:05:03.007+0100"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    std::string out;
    AppendLogTime(out, kWhen);
    EXPECT_EQ(out, c.want) << c.tz;
  }
  // A whole second must still print three digits of milliseconds.
  ScopedZone utc("UTC0");
  std::string whole_second;
  AppendLogTime(whole_second, system_clock::time_point(seconds(1772607903)));
  EXPECT_EQ(whole_second, "2026-03-04T07:05:03.000Z");
}

TEST(LoggerLineTest, LevelColoursCallerAndMessage) {
  ScopedZone zone("XXX-2");
  struct Case {
    Level level;
    const char* coloured;
  };
  const Case cases[] = {
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m"}, {Level::Info, "\x1b[34mINFO\x1b[0m"},
      {Level::Warn, "\x1b[33mWARN\x1b[0m"},   {Level::Error, "\x1b[31mERROR\x1b[0m"},
      {Level::Panic, "\x1b[31mPANIC\x1b[0m"}, {Level::Fatal, "\x1b[31mFATAL\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeLine(kWhen, c.level, "server/ids_server.cpp:12", "hello"),
              std::string("2026-03-04T09:05:03.007+0200\t") + c.coloured +
                  "\tserver/ids_server.cpp:12\thello\n");
  }
  // EncodeLine itself escapes nothing, so a line break in the message reaches the output.
  EXPECT_EQ(EncodeLine(kWhen, Level::Info, "a.cpp:1", "first\nsecond"),
            "2026-03-04T09:05:03.007+0200\t\x1b[34mINFO\x1b[0m\ta.cpp:1\tfirst\nsecond\n");
}

TEST(LoggerLineTest, CallerForms) {
  EXPECT_EQ(CallerText("/work/main/internal/app/server/ids_server.cpp", 42),
            "server/ids_server.cpp:42");
  EXPECT_EQ(CallerText("server/ids_server.cpp", 7), "server/ids_server.cpp:7");
  EXPECT_EQ(CallerText("ids_server.cpp", 7), "ids_server.cpp:7");
  // The single slash is at position 0, so there is no directory name to keep and the path stays
  // whole.
  EXPECT_EQ(CallerText("/ids_server.cpp", 7), "/ids_server.cpp:7");
  EXPECT_EQ(CallerText("", 7), "undefined");
}

TEST(LoggerTest, CallerIsTheLoggingLine) {
  CapturedLog out;
  IdsLogger logger(Level::Info, out.fd());
  // The expected number is that of the very next line, so the logging call must directly follow
  // this one. It works because LogFormat's default source_location argument is evaluated at the
  // call.
  const auto line = std::source_location::current().line() + 1;
  logger.Info("where %v", 1);
  EXPECT_THAT(out.Text(), testing::HasSubstr("\tutils/logger_test.cpp:" + std::to_string(line) +
                                             "\twhere 1\n"));
}

// The message of what `log` writes: the text after the caller element, without the final line
// feed.
std::string MessageOf(const std::function<void(IdsLogger&)>& log) {
  // Each call gets a new file and an info-level logger, so a debug message would leave nothing to
  // read.
  CapturedLog out;
  IdsLogger logger(Level::Info, out.fd());
  log(logger);
  const std::string text = out.Text();
  size_t at = 0;
  // Three tabs end the time, the level and the caller. Counting stops there because the message
  // may hold tabs of its own.
  for (int tab = 0; tab < 3 && at != std::string::npos; ++tab) at = text.find('\t', at + 1);
  // The returned text shows up in the failed comparison, together with whatever was written.
  if (at == std::string::npos || !text.ends_with('\n')) return "no line: " + text;
  // Leaves out everything up to the third tab and the final line feed: with the tab at 10 in a
  // text of 20 bytes, the 8 bytes from 11 to 18 remain.
  return text.substr(at + 1, text.size() - at - 2);
}

TEST(LoggerTest, ArgumentsHaveTheirControlCharactersEscaped) {
  // A body that tries to clear the screen and forge a line of its own.
  const std::string body = "{\"a\":1}\n\x1b[2J2026-03-04T07:05:03.007Z\tERROR\tforged";
  struct Case {
    std::string name;
    std::function<void(IdsLogger&)> log;
    std::string want;
  };
  const Case cases[] = {
      {"a text", [&](IdsLogger& l) { l.Error("Body: %v", body); },
       R"(Body: {"a":1}\n\x1b[2J2026-03-04T07:05:03.007Z\tERROR\tforged)"},
      {"an error with %s", [](IdsLogger& l) { l.Warn("err:%s", Error{"status 500: <p>\r\n</p>"}); },
       R"(err:status 500: <p>\r\n</p>)"},
      {"list and map members",
       [](IdsLogger& l) {
         l.Info("%v %v", std::vector<std::string>{"a\nb", "c"},
                std::map<std::string, int>{{"k\v", 1}});
       },
       R"([a\nb c] map[k\x0b:1])"},
      {"a wrong verb", [](IdsLogger& l) { l.Info("%d", std::string("x\n")); },
       R"(%!d(string=x\n))"},
      {"an extra argument", [](IdsLogger& l) { l.Info("x %v", 1, "y\n"); },
       R"(x 1%!(EXTRA string=y\n))"},
      {"NUL, DEL, a C1 control and stray bytes",
       [](IdsLogger& l) { l.Info("%v", std::string("\0\x7f\xc2\x9b\xff\xe2\x82", 7)); },
       R"(\x00\x7f\u009b\xff\xe2\x82)"},
      {"%q quotes as before", [](IdsLogger& l) { l.Info("id %q", "a\nb\x1b\\"); },
       R"(id "a\nb\x1b\\")"},
      {"printable UTF-8 and backslashes stay",
       [](IdsLogger& l) { l.Info("site %v in %s", "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80", "C:\\n"); },
       "site \xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80 in C:\\n"},
      {"the template's line breaks and a verbatim dump stay",
       [](IdsLogger& l) {
         // The topic's line feed is escaped because it comes from an argument; those of the
         // template and of the Verbatim value are kept.
         l.Info("proto message at topic:%v, \n%s", "t\n", Verbatim{"{\n  \"a\": 1\n}"});
       },
       "proto message at topic:t\\n, \n{\n  \"a\": 1\n}"},
      {"a template without arguments", [](IdsLogger& l) { l.Error("cert at a and b\n"); },
       "cert at a and b\n"},
      {"a whole text",
       [](IdsLogger& l) {
         l.Text(Level::Warn, "broker says\r\nhi\x1b", std::source_location::current());
       },
       R"(broker says\r\nhi\x1b)"},
      {"a panic",
       [](IdsLogger& l) {
         // Panic writes its line before it throws, so the line is still there for MessageOf after
         // the catch. The exception carries the same escaped text.
         try {
           l.Panic("set-up failed: %v", Error{"a\nb"});
         } catch (const PanicUnwind& p) {
           EXPECT_EQ(p.message, R"(set-up failed: a\nb)");
         }
       },
       R"(set-up failed: a\nb)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.log), c.want) << c.name;
}

// Lines whose arguments hold no control character are the bytes they always were.
TEST(LoggerTest, ArgumentsWithoutControlsAreWrittenAsTheyAre) {
  // Several pieces border on what gets escaped: space and ~ enclose the printable ASCII range, and
  // c2 a0 is the first code point after the C1 controls. The % and the backslash would show a
  // second round of formatting or escaping.
  const std::vector<std::string> pieces = {" ",
                                           "a",
                                           "Z",
                                           "~",
                                           "\\",
                                           "%",
                                           "\"",
                                           "{}",
                                           "\xc2\xa0",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xef\xbf\xbd",
                                           "\xf0\x9f\x98\x80"};
  // A fixed seed makes each run test the same texts, so a failure can be repeated.
  std::mt19937 random(7);
  for (int n = 0; n < 300; ++n) {
    std::string text;
    // Lengths run from 0 to 39 pieces, so the empty text can occur too.
    for (int i = 0, len = static_cast<int>(random() % 40); i < len; ++i) {
      text += pieces[random() % pieces.size()];
    }
    const std::vector<std::string> list{text, text};
    // GoFormat, called without the logger, gives the expected text; a byte altered by the escaping
    // would show as a difference.
    EXPECT_EQ(MessageOf([&](IdsLogger& l) { l.Info("%v|%s|%v|%d", text, Error{text}, list, n); }),
              GoFormat("%v|%s|%v|%d", text, Error{text}, list, n));
  }
}

TEST(LoggerTest, LevelNames) {
  struct Case {
    const char* name;
    Level want;
  };
  // Only the five exact upper-case names select their level. "PANIC" gives info although
  // Level::Panic exists.
  const Case cases[] = {{"DEBUG", Level::Debug}, {"INFO", Level::Info},   {"WARN", Level::Warn},
                        {"ERROR", Level::Error}, {"FATAL", Level::Fatal}, {"debug", Level::Info},
                        {"PANIC", Level::Info},  {"", Level::Info},       {"Warn", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromName(c.name), c.want) << c.name;
}

TEST(LoggerTest, ThresholdFiltersLines) {
  CapturedLog out;
  IdsLogger logger(Level::Warn, out.fd());
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w %d", 1);
  logger.Error("e %s", "x");
  const auto lines = out.Lines();
  // An ASSERT and not an EXPECT, because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::EndsWith("\tw 1"));
  EXPECT_THAT(lines[1], testing::EndsWith("\te x"));
  EXPECT_FALSE(logger.Enabled(Level::Info));
  EXPECT_TRUE(logger.Enabled(Level::Error));
}

// A named event counts every call, whether or not its line passes the threshold, and writes the
// line of the plain call, attributed to the calling line.
TEST(LoggerTest, NamedEventCountsEvenWhenItsLineIsFiltered) {
  // A registry of the test's own, so the counter starts at zero and no other test adds to it.
  metrics::Registry registry;
  metrics::Counter& event = registry.AddCounter("t_events_total", "Events.").With({});
  CapturedLog out;
  IdsLogger logger(Level::Warn, out.fd());
  logger.Debug(event, "d %v", 1);
  logger.Info(event, "i %v", 2);
  // The two calls below are expected on the next line and the one after it, so nothing may be
  // inserted between them.
  const auto line = std::source_location::current().line() + 1;
  logger.Warn(event, "w %v", 3);
  logger.Error(event, "e %q", "x");
  // All four calls count, although only the warning and the error pass the threshold.
  EXPECT_EQ(event.Value(), 4u);
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      testing::EndsWith("WARN\x1b[0m\tutils/logger_test.cpp:" + std::to_string(line) + "\tw 3"));
  EXPECT_THAT(lines[1], testing::EndsWith("ERROR\x1b[0m\tutils/logger_test.cpp:" +
                                          std::to_string(line + 1) + "\te \"x\""));
}

TEST(LoggerTest, InitAndLevelChanges) {
  CapturedLog out;
  InitLogger("PANIC", out.fd());
  SetLogLevel("debug");  // lower case is not a level name: info
  Log().Debug("hidden");
  SetLogLevel("ERROR");
  SetLogLevel("DEBUG");  // the change line obeys the old threshold (error): not written
  Log().Debug("shown %v", 2);
  const auto lines = out.Lines();
  // Two of the six messages after the start-up line's call site are filtered: "hidden", as the
  // threshold is info, and the change to DEBUG, as it is still error. The change to ERROR is
  // written because info was in force until then.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::EndsWith("\tlogger initialized with level: info"));
  EXPECT_THAT(lines[1], testing::EndsWith("\tSetting log level to: info"));
  EXPECT_THAT(lines[2], testing::EndsWith("\tSetting log level to: error"));
  EXPECT_THAT(lines[3], testing::EndsWith("\tshown 2"));
}

TEST(LoggerTest, PanicUnwindsEvenWhenItsLineIsFiltered) {
  CapturedLog out;
  // Panic (4) lies below the Fatal threshold (5), so the line is suppressed while the exception
  // must still be thrown.
  IdsLogger logger(Level::Fatal, out.fd());
  bool cleaned = false;
  try {
    // Its destructor sets the flag only when the scope is left, which shows that the panic unwinds
    // the stack and does not end the process on the spot.
    struct Cleanup {
      bool& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleaned};
    logger.Panic("set-up failed: %v", Error{"no broker"});
  } catch (const PanicUnwind& p) {
    EXPECT_EQ(p.message, "set-up failed: no broker");
  }
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(out.Text(), "");
}

TEST(LoggerDeathTest, PanicAndFatalEndTheProcess) {
  // In this style the child process runs the test binary anew, so threads started by other tests
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and the pattern is matched against the child's standard
  // error, which is why the logger is given that descriptor. Status 2 comes from
  // EndProcessAfterPanic, reached through RunUntilPanic's handler.
  EXPECT_EXIT(
      {
        InitLogger("INFO", STDERR_FILENO);
        RunUntilPanic([] { Log().Panic("worker %v failed", 3); });
      },
      testing::ExitedWithCode(2), "PANIC.*worker 3 failed");
  // Fatal needs no handler around it: it writes its line and exits with status 1 itself.
  EXPECT_EXIT(
      {
        InitLogger("INFO", STDERR_FILENO);
        Log().Fatal("Not able to read config.");
      },
      testing::ExitedWithCode(1), "FATAL.*Not able to read config.");
}

TEST(LoggerTest, SyncFailsOnPipesOnly) {
  CapturedLog file;
  EXPECT_TRUE(IdsLogger(Level::Info, file.fd()).Sync().ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // fsync does not support pipes. The logger does not close its descriptor, so the test closes
  // both ends.
  EXPECT_FALSE(IdsLogger(Level::Info, fds[1]).Sync().ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  CapturedLog out;
  IdsLogger logger(Level::Info, out.fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it; the logger is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i)
        logger.Info("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // The zone part accepts both forms, as this test uses whatever zone the machine has. The pattern
  // must match a line from start to end, so a piece of another line inside it fails.
  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t\x1b\[34mINFO\x1b\[0m\t)"
      R"(utils/logger_test\.cpp:\d+\tthread \d line \d+ x{100})");
  const auto lines = out.Lines();
  // 6 threads with 200 lines each. The count alone would not reveal mixed lines, since the number
  // of line feeds stays the same; hence the match of each line.
  ASSERT_EQ(lines.size(), 1200u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, form)) << line;
}

}  // namespace
}  // namespace ids::utils
