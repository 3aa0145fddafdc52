#pragma once

// clang 14 has no __builtin_source_location, so libstdc++'s <source_location> declares nothing
// under it, while the logger takes a std::source_location. The fuzz tree, built with clang 14,
// gets the type from the older location builtins; clang 15 and later skip this.
#if defined(__clang__) && defined(__cplusplus) && !__has_builtin(__builtin_source_location)

#include <cstdint>
#include <source_location>  // empty under this compiler; its include guard is now set

namespace std {

struct source_location {
  // The default arguments are evaluated where current() is called, which is what makes these
  // builtins give the caller's position.
  static constexpr source_location current(uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location loc;
    loc.line_ = line;
    loc.column_ = column;
    loc.file_ = file;
    loc.function_ = function;
    return loc;
  }

  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};

}  // namespace std

#endif
