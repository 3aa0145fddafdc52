#pragma once

// A configuration value with the type it was written with, and the typing of YAML scalars by the
// core schema: null, boolean, integer, float, else text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ids::config::settings_detail {

// An integer of either sign up to 64 bits of magnitude, so that every YAML integer fits before
// the typed read narrows it.
struct Int {
  bool negative = false;
  uint64_t magnitude = 0;
};

// One value with the type it was written with. Quoted YAML scalars and environment values are
// text; sequences and mappings are Other and convert to nothing.
struct Scalar {
  enum class Type : uint8_t { None, Text, Bool, Int, Float, Other };
  Type type = Type::None;
  std::string text;
  bool boolean = false;
  Int integer;
  double real = 0;
};

Scalar Text(std::string text);

// The value of a YAML scalar node from its text and tag: tag "?" marks a plain scalar, "!" a
// quoted or block one; a core-schema tag other than !!str types the text as a plain scalar would
// be typed.
Scalar ResolveScalar(const std::string& text, const std::string& tag);

// An integer literal: optional sign, then decimal, "0x", "0o", "0b" or a leading "0" for octal,
// with '_' between digits.
std::optional<Int> ParseIntLiteral(std::string_view s);

}  // namespace ids::config::settings_detail
