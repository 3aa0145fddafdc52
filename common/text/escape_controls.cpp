#include "common/text/escape_controls.h"

#include "common/text/utf8.h"

namespace ids {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The character or stray byte at the start of `text`, and whether it is escaped.
struct Unit {
  size_t size;
  bool control;
  bool c1;
};

Unit Classify(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x80) return {1, byte < 0x20 || byte == 0x7f, false};
  const Utf8Rune rune = DecodeRune(text);
  if (rune.size == 0) return {1, true, false};
  const bool c1 = rune.rune <= 0x9f;
  return {rune.size, c1, c1};
}

void AppendHex(std::string& out, unsigned value) {
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

}  // namespace

bool HasControls(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Unit unit = Classify(text.substr(i));
    if (unit.control) return true;
    i += unit.size;
  }
  return false;
}

void AppendControlsEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // where the run of text kept as it is began
  for (size_t i = 0; i < text.size();) {
    const Unit unit = Classify(text.substr(i));
    if (!unit.control) {
      i += unit.size;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (unit.c1) {  // U+0080 to U+009F: 0xc2 followed by the code point's low byte
      out += "\\u00";
      AppendHex(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out += "\\x";
      AppendHex(out, byte);
    }
    i += unit.size;
    plain = i;
  }
  out.append(text.substr(plain));
}

}  // namespace ids
