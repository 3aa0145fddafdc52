#pragma once

// Helpers shared by the tests of this directory: a scratch directory and scoped environment
// variables.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace ids::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ids_config_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

  // Writes in place: truncate, write, close.
  void Write(std::string_view name, std::string_view content) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << Path(name);
  }

 private:
  std::filesystem::path path_;
};

using testsupport::ScopedEnv;

}  // namespace ids::config::testing
