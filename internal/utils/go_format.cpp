#include "internal/utils/go_format.h"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>

#include "common/text/escape_controls.h"
#include "common/text/utf8.h"

namespace ids::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Controls, separators other than the blank, and format characters are not printable; every other
// character is.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendUnicodeEscape(std::string& out, char32_t r) {
  if (r <= 0xFFFF) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

// Escapes the control characters of what `arg` appended from `mark` on, when asked to.
void EscapeArgument(std::string& out, size_t mark, const FmtArg& arg, ArgText text) {
  if (text != ArgText::kControlsEscaped || arg.Verbatim()) return;
  const std::string_view appended = std::string_view(out).substr(mark);
  if (!HasControls(appended)) return;
  const std::string raw(appended);
  out.resize(mark);
  AppendControlsEscaped(out, raw);
}

void AppendBadVerb(std::string& out, char verb, const FmtArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  out += arg.TypeName();
  out += '=';
  arg.Append(out, 'v');
  out += ')';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto [r, len] = DecodeRune(text.substr(i));
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[(r >> 4) & 0xF];
          out += kHex[r & 0xF];
        } else {
          AppendUnicodeEscape(out, r);
        }
    }
    i += len;
  }
  out += '"';
}

namespace go_format_detail {

bool AppendBool(std::string& out, bool v, char verb) {
  if (verb != 'v' && verb != 't') return false;
  out += v ? "true" : "false";
  return true;
}

bool AppendSigned(std::string& out, int64_t v, char verb) {
  if (verb != 'v' && verb != 'd') return false;
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
  return true;
}

bool AppendUnsigned(std::string& out, uint64_t v, char verb) {
  if (verb != 'v' && verb != 'd') return false;
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
  return true;
}

bool AppendDouble(std::string& out, double v, char verb) {
  if (verb != 'v') return false;
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same value, in exponent form below 1e-4 and from
    // 1e21 on.
    const double mag = std::fabs(v);
    if (mag != 0 && (mag < 1e-4 || mag >= 1e21)) {
      out += fmt::format("{:e}", v);
    } else {
      out += fmt::format("{}", v);
    }
  }
  return true;
}

bool AppendText(std::string& out, std::string_view v, char verb) {
  if (verb == 'v' || verb == 's') {
    out.append(v);
    return true;
  }
  if (verb == 'q') {
    AppendQuoted(out, v);
    return true;
  }
  return false;
}

void AppendNil(std::string& out) { out += "<nil>"; }

}  // namespace go_format_detail

void GoSprintf(std::string& out, std::string_view tmpl, std::span<const FmtArg> args,
               ArgText text) {
  size_t next = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    i = pct + 1;
    // Flags and width are accepted and ignored: the service's templates use none.
    while (i < tmpl.size() &&
           std::string_view("+-# 0123456789.").find(tmpl[i]) != std::string_view::npos) {
      ++i;
    }
    if (i >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = tmpl[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    const size_t mark = out.size();
    if (!arg.Append(out, verb)) {
      out.resize(mark);
      AppendBadVerb(out, verb, arg);
    }
    EscapeArgument(out, mark, arg, text);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].TypeName();
      out += '=';
      const size_t mark = out.size();
      args[k].Append(out, 'v');
      EscapeArgument(out, mark, args[k], text);
    }
    out += ')';
  }
}

}  // namespace ids::utils
