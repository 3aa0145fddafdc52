#pragma once

// Strict UTF-8 decoding: a sequence counts only when it is well-formed, so overlong forms,
// surrogates, code points above U+10FFFF and cut-off sequences decode to nothing.

#include <cstddef>
#include <string_view>

namespace ids {

// One decoded sequence; `size` is 0 when there is no well-formed sequence.
struct Utf8Rune {
  char32_t rune = 0;
  size_t size = 0;
};

// The sequence at the start of `text`.
Utf8Rune DecodeRune(std::string_view text);

// The sequence that ends `text`.
Utf8Rune DecodeLastRune(std::string_view text);

}  // namespace ids
