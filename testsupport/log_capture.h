#pragma once

// Points the process logger at a private file for the life of the object, so a test can check
// the exact lines that the code under test wrote. Only one capture may be alive at a time; the
// logger goes back to standard output at info level afterwards.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ids::testsupport {

struct LogEntry {
  std::string level;    // "DEBUG", "INFO", "WARN", "ERROR", ... without colour codes
  std::string message;  // line breaks inside the message are kept

  bool operator==(const LogEntry&) const = default;
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "DEBUG");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines written since the capture began (the logger's own start line excluded), in order.
  std::vector<LogEntry> Entries() const;
  // The messages of the entries at `level`.
  std::vector<std::string> Messages(std::string_view level) const;

 private:
  int fd_;
  long start_;
};

// Printed form for test failures.
void PrintTo(const LogEntry& entry, std::ostream* os);

}  // namespace ids::testsupport
