/*
 * Sends the process logger to a temporary file and parses what lands there back into entries. The
 * constructor hands the file to InitLogger and notes where the file then ends; Entries reads from
 * that offset afresh on each call, and Messages filters its result by level. The destructor gives
 * the logger another descriptor before it closes this one.
 */
#include "testsupport/log_capture.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "internal/utils/logger.h"

namespace ids::testsupport {
namespace {

// pread takes its own offset and leaves the shared file position alone, so reading does not
// disturb where the logger writes next. End of file and a read error both end the loop with what
// was read so far.
std::string ReadFrom(int fd, long offset) {
  std::string out;
  char buf[8192];
  auto at = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// A line starts an entry when it has the time, level and caller columns in front of the message.
bool StartsEntry(std::string_view line) {
  return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::count(line.begin(), line.end(), '\t') >= 3;
}

// Drops each stretch from an escape byte to the next 'm': "\x1b[34mINFO\x1b[0m" becomes "INFO". An
// escape without an 'm' drops the rest.
std::string StripColour(std::string_view level) {
  std::string out;
  for (size_t i = 0; i < level.size(); ++i) {
    if (level[i] == '\x1b') {
      i = level.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    out += level[i];
  }
  return out;
}

}  // namespace

LogCapture::LogCapture(std::string_view level) {
  char path[] = "/tmp/ids-log-XXXXXX";
  fd_ = mkstemp(path);
  if (fd_ < 0) {
    std::fprintf(stderr, "LogCapture: mkstemp: %s\n", std::strerror(errno));
    std::abort();
  }
  // The open descriptor keeps the file alive, and the space is freed on close even if the test
  // crashes.
  unlink(path);
  ids::utils::InitLogger(level, fd_);
  // Taken after InitLogger so that the line it writes on starting is left out.
  start_ = static_cast<long>(lseek(fd_, 0, SEEK_END));
}

LogCapture::~LogCapture() {
  // Must come before close, or the logger would go on writing to a closed or reused descriptor
  // number.
  ids::utils::InitLogger("INFO", STDOUT_FILENO);
  close(fd_);
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::vector<LogEntry> entries;
  std::string text = ReadFrom(fd_, start_);
  // Without this the final line break would yield one more empty line, which would be added to the
  // last message.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (StartsEntry(line)) {
      // The message starts after the third tab, so tabs inside the message survive.
      size_t t1 = line.find('\t');
      size_t t2 = line.find('\t', t1 + 1);
      size_t t3 = line.find('\t', t2 + 1);
      entries.push_back(LogEntry{StripColour(line.substr(t1 + 1, t2 - t1 - 1)),
                                 std::string(line.substr(t3 + 1))});
    } else if (!entries.empty()) {
      entries.back().message += '\n';
      entries.back().message += line;
    }
    pos = end + 1;
  }
  return entries;
}

std::vector<std::string> LogCapture::Messages(std::string_view level) const {
  std::vector<std::string> out;
  for (LogEntry& e : Entries()) {
    if (e.level == level) out.push_back(std::move(e.message));
  }
  return out;
}

void PrintTo(const LogEntry& entry, std::ostream* os) {
  *os << entry.level << " " << '"' << entry.message << '"';
}

}  // namespace ids::testsupport
