#pragma once

// Where the configuration file is looked for: the directory setting expanded and made absolute.

#include <string>
#include <string_view>

namespace ids::config {

// Expands a leading $HOME, then $NAME and ${NAME} references (unset ones expand to nothing), makes
// the result absolute against the working directory and cleans it lexically.
std::string ResolveConfigDir(std::string_view dir);

// `dir` and `name` with one '/' between them.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace ids::config
