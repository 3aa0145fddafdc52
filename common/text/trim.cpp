/*
 * Narrows views from both ends without copying, so results point into the caller's text; TrimSpace
 * goes by decoded characters, Trim by single bytes.
 */
#include "common/text/trim.h"

#include "common/text/utf8.h"

namespace ids {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // Size 0 means empty text or a malformed sequence, and either ends the loop.
  for (Utf8Rune r = DecodeRune(text); r.size != 0 && IsSpace(r.rune); r = DecodeRune(text)) {
    text.remove_prefix(r.size);
  }
  for (Utf8Rune r = DecodeLastRune(text); r.size != 0 && IsSpace(r.rune);
       r = DecodeLastRune(text)) {
    text.remove_suffix(r.size);
  }
  return text;
}

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  // Nothing is left to keep; passing npos on to substr would throw.
  if (first == std::string_view::npos) return text.substr(text.size());
  // For "  a b  " and a blank, first is 2 and the last kept index 4, so 4 - 2 + 1 = 3 bytes stay.
  return text.substr(first, text.find_last_not_of(cutset) - first + 1);
}

}  // namespace ids
