#include "common/text/utf8.h"

namespace ids {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte fixes the length and the range of the second byte; the ranges shut out overlong
  // forms, surrogates and code points above U+10FFFF.
  size_t size = 0;
  char32_t rune = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < size) return {};
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return {};
  rune = (rune << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(b)) return {};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size};
}

Utf8Rune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {};
  // The last sequence starts at the last byte that is no continuation byte, at most 4 bytes back.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         IsContinuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  const Utf8Rune last = DecodeRune(text.substr(start));
  return last.size == text.size() - start ? last : Utf8Rune{};
}

}  // namespace ids
