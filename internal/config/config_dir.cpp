/*
 * Turns a directory setting into a clean absolute path in a fixed order: leading $HOME, other
 * variable references, working directory, then lexical clean-up. Expansion comes first because a
 * variable's value may itself make the path absolute. The file system is asked only for the
 * working directory, so symbolic links are not followed and the result need not exist.
 */
#include "internal/config/config_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace ids::config {
namespace {

std::string EnvOrEmpty(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a '$' and how many characters it spans. An empty name with a non-zero
// width is bad syntax whose characters are dropped; empty with zero width leaves the '$' as is.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // No closing brace: only the '{' is dropped with the '$', so "${abc" expands to "abc".
    return {{}, 1};
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t j = 0; j < s.size(); ++j) {
    // A '$' at the very end has nothing to name and stays; this also keeps ShellName from seeing
    // an empty view.
    if (s[j] != '$' || j + 1 == s.size()) {
      out += s[j];
      continue;
    }
    auto [name, width] = ShellName(s.substr(j + 1));
    if (!name.empty()) {
      out += EnvOrEmpty(name);
    } else if (width == 0) {
      out += '$';
    }
    // Skips the reference; the loop's own ++j accounts for the '$'.
    j += width;
  }
  return out;
}

// Lexical clean-up of an absolute path: no duplicate separators, no "." or "..", no trailing '/'.
std::string CleanAbsolutePath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // At the root ".." has nothing to remove and is ignored: "/../a/./b/../c/" becomes "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string ResolveConfigDir(std::string_view dir) {
  std::string path(dir);
  // 5 is the length of "$HOME". With HOME unset, "$HOME/x" becomes "/x", not a relative path.
  if (path == "$HOME" || path.starts_with("$HOME/")) path = EnvOrEmpty("HOME") + path.substr(5);
  path = ExpandEnv(path);
  if (!path.starts_with('/')) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // An empty result means that the working directory could not be read; success gives at least
    // "/".
    if (ec) return {};
    path = JoinPath(cwd.string(), path);
  }
  return CleanAbsolutePath(path);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace ids::config
