/*
 * Converts a Scalar to text, a boolean or an integer of a chosen width. Integer reads take two
 * steps: ToInt brings the value to a sign and a 64-bit magnitude, then Narrow fits that to the
 * target type, so the range check for the target sits in one place. A value that does not convert
 * gives empty text, false or 0, except in AsStrictBool, which returns an error and uses AsString
 * for both the match and the message.
 */
#include "internal/config/typed_read.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace ids::config::settings_detail {
namespace {

// A text ending in a fraction made only of zeros ("30.0", "30.00") loses that fraction.
std::string_view TrimZeroFraction(std::string_view s) {
  // The scan runs backwards and must pass a zero before it meets the point: "30." and "100" stay
  // whole, and "1.50" stops at the 5.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') return found_zero ? s.substr(0, i - 1) : s;
    if (c != '0') return s;
    found_zero = true;
  }
  return s;
}

// Rounds toward zero: -2.9 gives a negative 2, and -0.5 a zero marked negative, which Narrow reads
// as plain 0. NaN and infinities have to go first, since casting them to uint64_t is undefined.
std::optional<Int> Truncate(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  double t = std::fabs(std::trunc(f));
  // The largest uint64_t has no exact double, so the bound is the next value up, with >=.
  if (t >= 18446744073709551616.0) return std::nullopt;  // 2^64
  return Int{f < 0, static_cast<uint64_t>(t)};
}

std::optional<Int> ToInt(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Int:
      return s.integer;
    case Scalar::Type::Float:
      return Truncate(s.real);
    case Scalar::Type::Bool:
      return Int{false, s.boolean ? 1U : 0U};
    case Scalar::Type::Text:
      return ParseIntLiteral(TrimZeroFraction(s.text));
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return std::nullopt;
}

// Narrows to T; out of range (negative for unsigned types included) gives 0.
template <class T>
T Narrow(const std::optional<Int>& v) {
  if (!v || v->magnitude == 0) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!v->negative) return v->magnitude <= kMax ? static_cast<T>(v->magnitude) : T{0};
  if constexpr (std::is_unsigned_v<T>) {
    return 0;
  } else {
    // The negative side reaches one further than kMax: int32_t still takes magnitude 2147483648.
    if (v->magnitude > kMax + 1) return 0;
    // Taking 1 off before the cast and again after the negation avoids signed overflow: 2^63
    // becomes 2^63-1, then -(2^63-1), then the int64_t minimum.
    return static_cast<T>(-static_cast<int64_t>(v->magnitude - 1) - 1);
  }
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits, the smallest ones need over 320
  // characters.
  std::array<char, 400> buf{};
  // Without a precision, to_chars writes the fewest digits that read back to the same double, so
  // 30.0 gives "30".
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
  return std::string(buf.data(), end);
}

// The texts the lenient read takes for true, and their counterparts.
std::optional<bool> BooleanText(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string AsString(Scalar s) {
  switch (s.type) {
    case Scalar::Type::Text:
      return std::move(s.text);
    case Scalar::Type::Bool:
      return s.boolean ? "true" : "false";
    case Scalar::Type::Int:
      return (s.integer.negative && s.integer.magnitude != 0 ? "-" : "") +
             std::to_string(s.integer.magnitude);
    case Scalar::Type::Float:
      return FormatFloat(s.real);
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return {};
}

bool AsBool(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Bool:
      return s.boolean;
    case Scalar::Type::Int:
      return s.integer.magnitude != 0;
    case Scalar::Type::Float:
      // NaN is unequal to 0 and so reads as true.
      return s.real != 0;
    case Scalar::Type::Text:
      return BooleanText(s.text).value_or(false);
    case Scalar::Type::None:
    case Scalar::Type::Other:
      break;
  }
  return false;
}

Result<bool> AsStrictBool(const Scalar& s, std::string_view key) {
  if (s.type == Scalar::Type::None) return false;
  if (s.type == Scalar::Type::Bool) return s.boolean;
  if (s.type == Scalar::Type::Other) {
    return Error{std::string(key) + " is a list or a mapping, not a boolean (true or false)"};
  }
  // Through the text, the integers 1 and 0 match "1" and "0", while 2 ends in the error.
  const std::string text = AsString(s);
  // Floats are kept out because 1.0 formats as "1" and would pass for true.
  if (s.type != Scalar::Type::Float) {
    if (std::optional<bool> b = BooleanText(text)) return *b;
  }
  return Error{std::string(key) + " is \"" + text + "\", not a boolean (true or false)"};
}

template <class T>
T AsInteger(const Scalar& s) {
  return Narrow<T>(ToInt(s));
}

// The template body is visible only here, so a further T needs its own line or fails to link.
template int32_t AsInteger<int32_t>(const Scalar& s);
template int64_t AsInteger<int64_t>(const Scalar& s);
template uint32_t AsInteger<uint32_t>(const Scalar& s);
template uint64_t AsInteger<uint64_t>(const Scalar& s);

}  // namespace ids::config::settings_detail
