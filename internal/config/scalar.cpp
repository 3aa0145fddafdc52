/*
 * Types configuration text: ResolveScalar sends plain or core-tagged YAML scalars to ResolvePlain
 * and keeps other scalars as text. ResolvePlain tries null, boolean, integer and float in turn and
 * falls back to text, so a failed parse is not an error. ParseIntLiteral yields a sign and a
 * 64-bit magnitude and is exported for use on its own. The functions share no state.
 */
#include "internal/config/scalar.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "internal/config/ascii_case.h"

namespace ids::config::settings_detail {
namespace {

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = AsciiLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // A prefix counts as a digit, so 0x_1f passes, while _1, 1__0 and 1_ fail.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

size_t CountDigits(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

// Plain YAML floats: [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, plus the
// .inf and .nan spellings.
std::optional<double> ParseYamlFloat(std::string_view s) {
  std::string_view unsigned_part = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compared with the sign still on, so -.nan is no NaN; it fails below for want of a digit after
  // the dot.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  std::string_view u = unsigned_part;
  size_t i = 0;
  if (!u.empty() && u[0] == '.') {
    size_t n = CountDigits(u, 1);
    if (n == 0) return std::nullopt;
    i = 1 + n;
  } else {
    size_t n = CountDigits(u, 0);
    if (n == 0) return std::nullopt;
    i = n;
    if (i < u.size() && u[i] == '.') i += 1 + CountDigits(u, i + 1);
  }
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    size_t j = i + 1;
    if (j < u.size() && (u[j] == '+' || u[j] == '-')) ++j;
    size_t n = CountDigits(u, j);
    if (n == 0) return std::nullopt;
    i = j + n;
  }
  if (i != u.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  std::string_view digits = negative ? s : unsigned_part;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value out of the range of double, such as 1e999, is refused here and ends up as text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Scalar ResolvePlain(const std::string& text) {
  Scalar s;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return s;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = AsciiLower(text[0]) == 't';
    return s;
  }
  // Integers go first because the float grammar takes them too. 8443 stops here; 1e3 fails here,
  // as e is no decimal digit, and becomes the float 1000.
  if (std::optional<Int> i = ParseIntLiteral(text)) {
    s.type = Scalar::Type::Int;
    s.integer = *i;
    return s;
  }
  if (std::optional<double> f = ParseYamlFloat(text)) {
    s.type = Scalar::Type::Float;
    s.real = *f;
    return s;
  }
  return Text(text);
}

}  // namespace

Scalar Text(std::string text) {
  Scalar s;
  s.type = Scalar::Type::Text;
  s.text = std::move(text);
  return s;
}

Scalar ResolveScalar(const std::string& text, const std::string& tag) {
  constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
  if (tag == "?" || (tag.starts_with(kCoreTagPrefix) && tag != "tag:yaml.org,2002:str")) {
    return ResolvePlain(text);
  }
  return Text(text);
}

std::optional<Int> ParseIntLiteral(std::string_view s) {
  if (!UnderscoresOk(s)) return std::nullopt;
  Int out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (AsciiLower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        // A bare leading zero means octal: 010 becomes 10 in base 8, which is 8. A lone 0 is too
        // short for this branch and stays decimal.
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  bool any_digit = false;
  for (char raw : s) {
    if (raw == '_') continue;
    char c = AsciiLower(raw);
    // 99 exceeds each base, so a character that is no digit fails the test below.
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (digit >= base) return std::nullopt;
    // Tests for overflow before it happens. In base 10 with magnitude 1844674407370955161, a next
    // digit 5 gives the bound 1844674407370955161 and passes, reaching UINT64_MAX; a 6 gives
    // 1844674407370955160 and fails.
    if (out.magnitude > (UINT64_MAX - digit) / base) return std::nullopt;
    out.magnitude = out.magnitude * base + digit;
    any_digit = true;
  }
  // A sign or a prefix alone, such as 0x, is no number.
  if (!any_digit) return std::nullopt;
  return out;
}

}  // namespace ids::config::settings_detail
