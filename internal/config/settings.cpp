#include "internal/config/settings.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace ids::config {

namespace settings_detail {

// An integer of either sign up to 64 bits of magnitude, so that every YAML integer fits before
// the typed read narrows it.
struct Int {
  bool negative = false;
  uint64_t magnitude = 0;
};

// One value with the type it was written with. Quoted YAML scalars and environment values are
// text; sequences and mappings are Other and convert to nothing.
struct Scalar {
  enum class Type : uint8_t { None, Text, Bool, Int, Float, Other };
  Type type = Type::None;
  std::string text;
  bool boolean = false;
  Int integer;
  double real = 0;
};

struct Node {
  Scalar value;
  std::shared_ptr<const Mapping> mapping;  // set for mappings only
};

// Keys are folded to lower case.
struct Mapping {
  std::map<std::string, Node, std::less<>> entries;
};

}  // namespace settings_detail

namespace {

using settings_detail::Int;
using settings_detail::Mapping;
using settings_detail::Node;
using settings_detail::Scalar;

// Candidate extensions, in the order they are tried; the bare name comes last.
constexpr std::array<std::string_view, 12> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                          "properties", "props",  "prop", "hcl",
                                                          "tfvars",     "dotenv", "env",  "ini"};

// Guards against alias cycles and absurd nesting in the file.
constexpr int kMaxDepth = 100;
// Mapping entries a file may expand to, beyond one per byte of its text. Without aliases a file
// has fewer entries than bytes; with them a few lines can stand for billions of entries.
constexpr size_t kEntriesOverSize = 1000;

constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// A set, non-empty environment variable; an empty one counts as unset.
std::optional<std::string> EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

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

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The target after following every link; empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = AsciiLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An integer literal: optional sign, then decimal, "0x", "0o", "0b" or a leading "0" for octal,
// with '_' between digits.
std::optional<Int> ParseIntLiteral(std::string_view s) {
  if (!UnderscoresOk(s)) return std::nullopt;
  Int out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (AsciiLower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  bool any_digit = false;
  for (char raw : s) {
    if (raw == '_') continue;
    char c = AsciiLower(raw);
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (digit >= base) return std::nullopt;
    if (out.magnitude > (UINT64_MAX - digit) / base) return std::nullopt;
    out.magnitude = out.magnitude * base + digit;
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  return out;
}

// A text ending in a fraction made only of zeros ("30.0", "30.00") loses that fraction.
std::string_view TrimZeroFraction(std::string_view s) {
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') return found_zero ? s.substr(0, i - 1) : s;
    if (c != '0') return s;
    found_zero = true;
  }
  return s;
}

size_t CountDigits(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

// Plain YAML floats: [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, plus the
// .inf and .nan spellings.
std::optional<double> ParseYamlFloat(std::string_view s) {
  std::string_view unsigned_part = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  std::string_view u = unsigned_part;
  size_t i = 0;
  if (!u.empty() && u[0] == '.') {
    size_t n = CountDigits(u, 1);
    if (n == 0) return std::nullopt;
    i = 1 + n;
  } else {
    size_t n = CountDigits(u, 0);
    if (n == 0) return std::nullopt;
    i = n;
    if (i < u.size() && u[i] == '.') i += 1 + CountDigits(u, i + 1);
  }
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    size_t j = i + 1;
    if (j < u.size() && (u[j] == '+' || u[j] == '-')) ++j;
    size_t n = CountDigits(u, j);
    if (n == 0) return std::nullopt;
    i = j + n;
  }
  if (i != u.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  std::string_view digits = negative ? s : unsigned_part;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Scalar Text(std::string text) {
  Scalar s;
  s.type = Scalar::Type::Text;
  s.text = std::move(text);
  return s;
}

// Types a plain scalar the way YAML's core schema does: null, boolean, integer, float, else text.
Scalar ResolvePlain(const std::string& text) {
  Scalar s;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return s;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = AsciiLower(text[0]) == 't';
    return s;
  }
  if (std::optional<Int> i = ParseIntLiteral(text)) {
    s.type = Scalar::Type::Int;
    s.integer = *i;
    return s;
  }
  if (std::optional<double> f = ParseYamlFloat(text)) {
    s.type = Scalar::Type::Float;
    s.real = *f;
    return s;
  }
  return Text(text);
}

// Tag "?" marks a plain scalar, "!" a quoted or block one; a core-schema tag other than !!str
// types the text as a plain scalar would be typed.
Scalar ResolveScalar(const std::string& text, const std::string& tag) {
  constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
  if (tag == "?" || (tag.starts_with(kCoreTagPrefix) && tag != "tag:yaml.org,2002:str")) {
    return ResolvePlain(text);
  }
  return Text(text);
}

// `budget` is how many more mapping entries the whole file may expand to.
Result<Node> Convert(const YAML::Node& y, int depth, size_t& budget) {
  Node node;
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      node.value = ResolveScalar(y.Scalar(), y.Tag());
      return node;
    case YAML::NodeType::Sequence:
      node.value.type = Scalar::Type::Other;
      return node;
    case YAML::NodeType::Map: {
      if (depth >= kMaxDepth) return Error{"configuration nested too deeply"};
      auto mapping = std::make_shared<Mapping>();
      for (auto it = y.begin(); it != y.end(); ++it) {
        if (!it->first.IsScalar()) return Error{"configuration key is not a scalar"};
        if (budget == 0) return Error{"configuration too large once its aliases are expanded"};
        --budget;
        Result<Node> child = Convert(it->second, depth + 1, budget);
        if (!child.ok()) return child.error();
        // A key repeated in another case replaces the earlier one.
        mapping->entries.insert_or_assign(ToLower(it->first.Scalar()), std::move(child).value());
      }
      node.value.type = Scalar::Type::Other;
      node.mapping = std::move(mapping);
      return node;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return node;
}

Result<std::shared_ptr<const Mapping>> ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot open " + path};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error{"cannot read " + path};
  try {
    const std::string text = content.str();
    YAML::Node doc = YAML::Load(text);
    // An empty document is an empty mapping.
    if (doc.IsNull()) return std::shared_ptr<const Mapping>(std::make_shared<Mapping>());
    if (!doc.IsMap()) return Error{path + ": top level is not a mapping"};
    size_t budget = text.size() + kEntriesOverSize;
    Result<Node> root = Convert(doc, 0, budget);
    if (!root.ok()) return Error{path + ": " + root.error().message};
    return std::move(root).value().mapping;
  } catch (const std::exception& e) {
    return Error{path + ": " + e.what()};
  }
}

std::optional<Int> Truncate(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  double t = std::fabs(std::trunc(f));
  if (t >= 18446744073709551616.0) return std::nullopt;  // 2^64
  return Int{f < 0, static_cast<uint64_t>(t)};
}

std::optional<Int> ToInt(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Int:
      return s.integer;
    case Scalar::Type::Float:
      return Truncate(s.real);
    case Scalar::Type::Bool:
      return Int{false, s.boolean ? 1U : 0U};
    case Scalar::Type::Text:
      return ParseIntLiteral(TrimZeroFraction(s.text));
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return std::nullopt;
}

// Narrows to T; out of range (negative for unsigned types included) gives 0.
template <class T>
T Narrow(const std::optional<Int>& v) {
  if (!v || v->magnitude == 0) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!v->negative) return v->magnitude <= kMax ? static_cast<T>(v->magnitude) : T{0};
  if constexpr (std::is_unsigned_v<T>) {
    return 0;
  } else {
    if (v->magnitude > kMax + 1) return 0;
    return static_cast<T>(-static_cast<int64_t>(v->magnitude - 1) - 1);
  }
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
  return std::string(buf.data(), end);
}

std::string Render(Scalar s) {
  switch (s.type) {
    case Scalar::Type::Text:
      return std::move(s.text);
    case Scalar::Type::Bool:
      return s.boolean ? "true" : "false";
    case Scalar::Type::Int:
      return (s.integer.negative && s.integer.magnitude != 0 ? "-" : "") +
             std::to_string(s.integer.magnitude);
    case Scalar::Type::Float:
      return FormatFloat(s.real);
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return {};
}

// The texts the lenient read takes for true, and their counterparts.
std::optional<bool> BooleanText(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string ResolveConfigDir(std::string_view dir) {
  std::string path(dir);
  if (path == "$HOME" || path.starts_with("$HOME/")) path = EnvOrEmpty("HOME") + path.substr(5);
  path = ExpandEnv(path);
  if (!path.starts_with('/')) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    path = JoinPath(cwd.string(), path);
  }
  return CleanAbsolutePath(path);
}

Settings::Settings() = default;

Settings::~Settings() { StopWatching(); }

void Settings::SetConfigLocation(std::string_view dir, std::string_view name) {
  std::string resolved = dir.empty() ? std::string() : ResolveConfigDir(dir);
  std::unique_lock lock(mu_);
  dir_ = std::move(resolved);
  if (!name.empty()) name_ = name;
  config_file_.clear();
}

std::string Settings::FindConfigFile() const {
  if (dir_.empty()) return {};
  for (std::string_view ext : kExtensions) {
    std::string candidate = JoinPath(dir_, name_ + "." + std::string(ext));
    if (IsFile(candidate)) return candidate;
  }
  std::string bare = JoinPath(dir_, name_);
  return IsFile(bare) ? bare : std::string();
}

Status Settings::ReadInConfig() {
  std::string file;
  {
    std::unique_lock lock(mu_);
    if (config_file_.empty()) config_file_ = FindConfigFile();
    if (config_file_.empty()) {
      return Error{"config file \"" + name_ + "\" not found in [" + dir_ + "]"};
    }
    file = config_file_;
  }
  Result<std::shared_ptr<const Mapping>> parsed = ParseFile(file);
  if (!parsed.ok()) return parsed.error();
  std::unique_lock lock(mu_);
  file_layer_ = std::move(parsed).value();
  return Status::Ok();
}

std::string Settings::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return config_file_;
}

void Settings::SetDefault(std::string_view key, std::string value) {
  std::unique_lock lock(mu_);
  defaults_.insert_or_assign(ToLower(key), std::move(value));
}

void Settings::AutomaticEnv() { automatic_env_.store(true); }

Scalar Settings::Lookup(std::string_view key) const {
  const std::string lower = ToLower(key);
  {
    std::lock_guard keys_lock(keys_mu_);
    keys_read_.insert(lower);
  }
  if (automatic_env_.load()) {
    const std::string env_name = ToUpper(lower);
    if (std::optional<std::string> v = EnvValue(env_name)) return Text(std::move(*v));
    // A variable named after a leading part of the path hides everything below it.
    for (size_t dot = env_name.find('.'); dot != std::string::npos;
         dot = env_name.find('.', dot + 1)) {
      if (EnvValue(env_name.substr(0, dot))) return {};
    }
  }
  std::shared_lock lock(mu_);
  if (file_layer_ != nullptr) {
    const Mapping* mapping = file_layer_.get();
    std::string_view rest = lower;
    for (;;) {
      size_t dot = rest.find('.');
      auto it = mapping->entries.find(rest.substr(0, dot));
      if (it == mapping->entries.end()) break;
      if (dot == std::string_view::npos) {
        if (it->second.value.type != Scalar::Type::None) return it->second.value;
        break;
      }
      mapping = it->second.mapping.get();
      if (mapping == nullptr) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (auto it = defaults_.find(lower); it != defaults_.end()) return Text(it->second);
  return {};
}

std::string Settings::GetString(std::string_view key) const { return Render(Lookup(key)); }

bool Settings::GetBool(std::string_view key) const {
  Scalar s = Lookup(key);
  switch (s.type) {
    case Scalar::Type::Bool:
      return s.boolean;
    case Scalar::Type::Int:
      return s.integer.magnitude != 0;
    case Scalar::Type::Float:
      return s.real != 0;
    case Scalar::Type::Text:
      return s.text == "1" || s.text == "t" || s.text == "T" || s.text == "true" ||
             s.text == "TRUE" || s.text == "True";
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return false;
}

Result<bool> Settings::GetStrictBool(std::string_view key) const {
  const Scalar s = Lookup(key);
  if (s.type == Scalar::Type::None) return false;
  if (s.type == Scalar::Type::Bool) return s.boolean;
  if (s.type == Scalar::Type::Other) {
    return Error{std::string(key) + " is a list or a mapping, not a boolean (true or false)"};
  }
  const std::string text = Render(s);
  if (s.type != Scalar::Type::Float) {
    if (std::optional<bool> b = BooleanText(text)) return *b;
  }
  return Error{std::string(key) + " is \"" + text + "\", not a boolean (true or false)"};
}

int32_t Settings::GetInt32(std::string_view key) const {
  return Narrow<int32_t>(ToInt(Lookup(key)));
}
int64_t Settings::GetInt64(std::string_view key) const {
  return Narrow<int64_t>(ToInt(Lookup(key)));
}
uint32_t Settings::GetUint32(std::string_view key) const {
  return Narrow<uint32_t>(ToInt(Lookup(key)));
}
uint64_t Settings::GetUint64(std::string_view key) const {
  return Narrow<uint64_t>(ToInt(Lookup(key)));
}

std::set<std::string> Settings::KeysRead() const {
  std::lock_guard keys_lock(keys_mu_);
  return {keys_read_.begin(), keys_read_.end()};
}

Status Settings::WatchConfig(std::function<void(const Status& read)> on_change) {
  std::lock_guard watch_lock(watch_mu_);
  if (watching_.load()) return Error{"already watching the configuration file"};
  JoinWatcher();  // a watcher that ended by itself
  const std::string file = ConfigFileUsed();
  if (file.empty()) return Error{"no configuration file has been read"};

  int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return Error{std::string("inotify_init1: ") + std::strerror(errno)};
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    Error error{std::string("eventfd: ") + std::strerror(errno)};
    ::close(inotify_fd);
    return error;
  }
  // The directory, not the file: renames over the file and re-pointed links replace the inode
  // that a watch on the file would follow.
  const std::string dir = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
  if (::inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask) < 0) {
    ::close(inotify_fd);
    ::close(wake_fd);
    return Status::Ok();
  }
  inotify_fd_ = inotify_fd;
  wake_fd_ = wake_fd;
  watching_.store(true);
  try {
    watcher_ = std::thread(&Settings::WatchLoop, this, inotify_fd, wake_fd, file, RealPath(file),
                           std::move(on_change));
  } catch (const std::system_error& e) {
    watching_.store(false);
    JoinWatcher();
    return Error{std::string("starting the configuration watcher: ") + e.what()};
  }
  return Status::Ok();
}

void Settings::StopWatching() {
  std::lock_guard watch_lock(watch_mu_);
  JoinWatcher();
}

void Settings::JoinWatcher() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    // Only a counter overflow could make this write fail; the thread may also have ended already.
    [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = -1;
  wake_fd_ = -1;
  watching_.store(false);
}

void Settings::WatchLoop(int inotify_fd, int wake_fd, std::string file, std::string real_path,
                         std::function<void(const Status&)> on_change) {
  const std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
  alignas(inotify_event) std::array<char, 8192> buf;
  for (bool done = false; !done;) {
    std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    ssize_t len = ::read(inotify_fd, buf.data(), buf.size());
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    const char* end = buf.data() + len;
    for (const char* p = buf.data(); p < end && !done;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      // Overflow means lost events; IGNORED means the directory's watch is gone.
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        done = true;
        break;
      }
      const bool names_file = event->len > 0 && std::string_view(event->name) == name;
      std::string current = RealPath(file);
      if ((names_file && (event->mask & (IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO)) != 0) ||
          (!current.empty() && current != real_path)) {
        real_path = std::move(current);
        // A file that does not parse keeps the previous layer; the handler runs either way.
        const Status read = ReadInConfig();
        if (on_change) on_change(read);
      } else if (names_file && (event->mask & IN_DELETE) != 0) {
        done = true;
      }
    }
  }
  watching_.store(false);
}

}  // namespace ids::config
