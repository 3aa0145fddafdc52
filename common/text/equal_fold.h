#pragma once

// ASCII case-insensitive equality, as HTTP header names and JSON member names are matched.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ids {

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace ids
