#pragma once

// Trimming of text at both ends.

#include <string_view>

namespace ids {

// Whether `r` is white space as Unicode defines it (Go's unicode.IsSpace).
bool IsSpace(char32_t r);

// `text` without white space as Unicode defines it (Go's strings.TrimSpace) at both ends. Bytes
// that are not well-formed UTF-8 are no white space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

// `text` without the bytes of `cutset` at both ends.
std::string_view Trim(std::string_view text, std::string_view cutset);

}  // namespace ids
