#pragma once

// What the harnesses share: a logger that writes to /dev/null, the text checks, and a check macro
// that aborts, which libFuzzer reports as a crash together with the input that caused it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/text/utf8.h"
#include "internal/utils/logger.h"

namespace ids::fuzz {

// Log lines are formatted as in the service but not written anywhere: writing them would cost
// more than the parsing under test and flood CI's output.
inline void QuietLogger() {
  static const bool done = [] {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror("open /dev/null");
      std::abort();
    }
    utils::InitLogger("INFO", fd);
    return true;
  }();
  static_cast<void>(done);
}

inline bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune r = DecodeRune(text.substr(i));
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

// Each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune r = DecodeRune(text.substr(i));
    if (r.size == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, r.size));
      i += r.size;
    }
  }
  return out;
}

// A directory under $TMPDIR (or /tmp) for the harnesses whose parser reads a file; removed when
// the process exits normally.
class ScratchDir {
 public:
  static ScratchDir& Get() {
    static ScratchDir dir;
    return dir;
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  // Replaces the content of `name` and gives back its path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string path = File(name);
    // A new file rather than a truncated one: ext4 flushes a file rewritten after truncation to
    // disk when it is closed, which would make each run wait for the disk.
    ::unlink(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::abort();
    }
    return path;
  }

 private:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ids-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path path_;
};

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace ids::fuzz

// Aborts with `detail` (anything convertible to std::string_view) when `condition` is false.
#define FUZZ_CHECK(condition, detail)                                            \
  do {                                                                           \
    if (!(condition)) ::ids::fuzz::Fail(__FILE__, __LINE__, #condition, detail); \
  } while (false)
