#pragma once

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes,
// and reading a file back whole.

#include <filesystem>
#include <string>
#include <string_view>

namespace ids::testsupport {

class TempDir {
 public:
  TempDir();  // aborts when no directory can be made: nothing of a test can run without it
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;
  // Writes `content` to `name` inside the directory and gives back its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace ids::testsupport
