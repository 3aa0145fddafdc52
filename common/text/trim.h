#pragma once

// Trimming of text at both ends.

#include <string_view>

namespace ids {

// Whether `r` is white space: tab, line feed, vertical tab, form feed, carriage return, blank,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// `text` without white space (as IsSpace has it) at both ends. Bytes that are not well-formed
// UTF-8 are no white space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

// `text` without the bytes of `cutset` at both ends.
std::string_view Trim(std::string_view text, std::string_view cutset);

}  // namespace ids
