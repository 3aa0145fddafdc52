/*
 * Answers dotted-key reads from three layers: the environment once AutomaticEnv is on, then the
 * parsed YAML file, then the defaults. ReadInConfig finds the file, turns it into a tree of
 * Mapping nodes and swaps that in under mu_; Lookup walks the tree, and the getters convert the
 * Scalar it returns. WatchConfig repeats ReadInConfig on the watcher's thread, which is why the
 * layers are locked. SetConfigLocation has to come before the first ReadInConfig, since without a
 * directory no file is found.
 */
#include "internal/config/settings.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "internal/config/ascii_case.h"
#include "internal/config/scalar.h"
#include "internal/config/typed_read.h"

namespace ids::config {

namespace settings_detail {

// A null mapping pointer tells scalars, nulls and sequences from mappings; Lookup cannot descend
// through such a node.
struct Node {
  Scalar value;
  std::shared_ptr<const Mapping> mapping;  // set for mappings only
};

// Keys are folded to lower case.
struct Mapping {
  // std::less<> lets Lookup search with a string_view slice of the key, without building a string
  // per path step.
  std::map<std::string, Node, std::less<>> entries;
};

}  // namespace settings_detail

namespace {

using settings_detail::AsBool;
using settings_detail::AsInteger;
using settings_detail::AsStrictBool;
using settings_detail::AsString;
using settings_detail::Mapping;
using settings_detail::Node;
using settings_detail::ResolveScalar;
using settings_detail::Scalar;
using settings_detail::Text;

// Candidate extensions, in the order they are tried; the bare name comes last.
constexpr std::array<std::string_view, 12> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                          "properties", "props",  "prop", "hcl",
                                                          "tfvars",     "dotenv", "env",  "ini"};

// Guards against alias cycles and absurd nesting in the file.
constexpr int kMaxDepth = 100;
// Mapping entries a file may expand to, beyond one per byte of its text. Without aliases a file
// has fewer entries than bytes; with them a few lines can stand for billions of entries.
constexpr size_t kEntriesOverSize = 1000;

// A set, non-empty environment variable; an empty one counts as unset.
std::optional<std::string> EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts and a link to a directory does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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
      // An alias that leads back to its own mapping would recurse without end; the depth limit
      // stops it.
      if (depth >= kMaxDepth) return Error{"configuration nested too deeply"};
      auto mapping = std::make_shared<Mapping>();
      for (auto it = y.begin(); it != y.end(); ++it) {
        if (!it->first.IsScalar()) return Error{"configuration key is not a scalar"};
        if (budget == 0) return Error{"configuration too large once its aliases are expanded"};
        // Each visit to an aliased mapping is charged again, because the tree holds a separate
        // copy per alias.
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
  // Only the input stream is tested: an empty file makes the insertion set failbit on content, and
  // that is a valid empty document.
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

}  // namespace

Settings::Settings() = default;

Settings::~Settings() { StopWatching(); }

void Settings::SetConfigLocation(std::string_view dir, std::string_view name) {
  // Resolved before the lock is taken, so readers do not wait for it.
  std::string resolved = dir.empty() ? std::string() : ResolveConfigDir(dir);
  std::unique_lock lock(mu_);
  dir_ = std::move(resolved);
  if (!name.empty()) name_ = name;
  config_file_.clear();
}

// Reads dir_ and name_ without locking, so the caller must hold mu_.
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
    // The path is kept even when parsing then fails, so a later read retries the same file.
    if (config_file_.empty()) config_file_ = FindConfigFile();
    if (config_file_.empty()) {
      return Error{"config file \"" + name_ + "\" not found in [" + dir_ + "]"};
    }
    file = config_file_;
  }
  // Parsing runs without the lock, so reads go on against the old layer until the swap.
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
    // keys_mu_ is released before mu_ is taken; a separate mutex lets readers record keys while
    // they share mu_.
    keys_read_.insert(lower);
  }
  if (automatic_env_.load()) {
    const std::string env_name = ToUpper(lower);
    if (std::optional<std::string> v = EnvValue(env_name)) return Text(std::move(*v));
    // A variable named after a leading part of the path hides everything below it.
    for (size_t dot = env_name.find('.'); dot != std::string::npos;
         dot = env_name.find('.', dot + 1)) {
      // For KAFKA.CONSUMER.TIMEOUT this tries KAFKA, then KAFKA.CONSUMER. A hit returns an empty
      // value at once, so neither the file nor a default is consulted.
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
        // A sequence or mapping is returned as Other and so hides a default, while a null falls
        // through to it.
        if (it->second.value.type != Scalar::Type::None) return it->second.value;
        break;
      }
      mapping = it->second.mapping.get();
      // The path goes on below a scalar, null or sequence, so the file has no such key.
      if (mapping == nullptr) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (auto it = defaults_.find(lower); it != defaults_.end()) return Text(it->second);
  return {};
}

std::string Settings::GetString(std::string_view key) const { return AsString(Lookup(key)); }

bool Settings::GetBool(std::string_view key) const { return AsBool(Lookup(key)); }

Result<bool> Settings::GetStrictBool(std::string_view key) const {
  // The key is passed along as the caller spelled it, for the error text.
  return AsStrictBool(Lookup(key), key);
}

int32_t Settings::GetInt32(std::string_view key) const { return AsInteger<int32_t>(Lookup(key)); }
int64_t Settings::GetInt64(std::string_view key) const { return AsInteger<int64_t>(Lookup(key)); }
uint32_t Settings::GetUint32(std::string_view key) const {
  return AsInteger<uint32_t>(Lookup(key));
}
uint64_t Settings::GetUint64(std::string_view key) const {
  return AsInteger<uint64_t>(Lookup(key));
}

std::set<std::string> Settings::KeysRead() const {
  std::lock_guard keys_lock(keys_mu_);
  return {keys_read_.begin(), keys_read_.end()};
}

Status Settings::WatchConfig(std::function<void(const Status& read)> on_change) {
  // ConfigFileUsed takes and drops mu_ before the thread starts. The callback captures this, so
  // the thread must be joined before the members it uses go away, as the destructor does.
  return watcher_.Start(ConfigFileUsed(), [this, on_change = std::move(on_change)] {
    // A file that does not parse keeps the previous layer; the handler runs either way.
    const Status read = ReadInConfig();
    if (on_change) on_change(read);
  });
}

void Settings::StopWatching() { watcher_.Stop(); }

}  // namespace ids::config
