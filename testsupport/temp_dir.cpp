/*
 * Makes a uniquely named directory for a test, writes files into it and deletes the tree on
 * destruction.
 */
#include "testsupport/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ids::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so it needs this writable buffer, which
  // afterwards holds the real path.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ids-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, as a destructor must.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A name starting with a slash would replace the directory instead of being appended to it.
std::string TempDir::File(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Catches a failed open as well as a failed write, since both leave the stream in a failed
  // state.
  if (!out.flush()) {
    std::fprintf(stderr, "TempDir: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace ids::testsupport
