#include "internal/utils/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "common/text/base64.h"
#include "common/text/utf8.h"

namespace ids::utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (size_t b = 0; b < classes.size(); ++b) {
    if (b >= 0x80) {
      classes[b] = kNonAscii;
    } else if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = kEscape;
    } else {
      classes[b] = kPlain;
    }
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

#if defined(__SSE2__)
// The bytes of a block of 16 that need an escape or a UTF-8 check, one bit each.
int SpecialBytes(__m128i v) {
  // Signed compare: bytes from 0x80 on are negative, so this also catches non-ASCII.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1: one compare finds each pair.
  special = _mm_or_si128(special,
                         _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
  special = _mm_or_si128(special,
                         _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return _mm_movemask_epi8(special);
}

__m128i Load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

size_t FirstBit(int mask) {
  return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
}

// Copies [p, p + n) to `out` and gives the length of its leading run of plain bytes; only that
// run is sure to be copied. Texts of 16 bytes and more go in blocks, the last one overlapping
// its neighbour; shorter ones are copied in two overlapping moves and checked in place, where
// the check reads into the slack past them.
size_t CopyPlainRun(char* out, const unsigned char* p, size_t n) {
  if (n >= 16) {
    size_t at = 0;
    for (;;) {
      const __m128i v = Load16(p + at);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
      if (const int mask = SpecialBytes(v); mask != 0) return at + FirstBit(mask);
      if (at + 16 == n) return n;
      at = at + 32 <= n ? at + 16 : n - 16;
    }
  }
  if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    out[0] = static_cast<char>(p[0]);
    out[n / 2] = static_cast<char>(p[n / 2]);
    out[n - 1] = static_cast<char>(p[n - 1]);
  }
  const int mask = SpecialBytes(Load16(reinterpret_cast<const unsigned char*>(out))) |
                   (0xFFFF << n);  // the slack past the text counts as special: the run ends there
  return std::min(n, FirstBit(mask));
}
#endif

// The length of the run of plain bytes at the start of [p, p + n). Most of an output record's
// text is plain, so whole blocks of 16 are tested at once where the processor can.
size_t PlainRun(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const int mask = SpecialBytes(Load16(p + i)); mask != 0) return i + FirstBit(mask);
  }
#endif
  while (i < n && kByteClasses[p[i]] == kPlain) ++i;
  return i;
}

template <size_t N>
char* Put(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

char* PutEscape(char* out, unsigned char b) {
  switch (b) {
    case '"':
      return Put(out, "\\\"");
    case '\\':
      return Put(out, "\\\\");
    case '\n':
      return Put(out, "\\n");
    case '\r':
      return Put(out, "\\r");
    case '\t':
      return Put(out, "\\t");
    default:
      out = Put(out, "\\u00");
      *out++ = kHexDigits[b >> 4];
      *out++ = kHexDigits[b & 0x0F];
      return out;
  }
}

// Writes [p, p + n) escaped, from its first byte that is not plain on. Out of line: the common
// text needs none of it, and its callers stay small.
[[gnu::noinline]] char* WriteEscaped(char* out, const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const size_t run = PlainRun(p + i, n - i);
    std::memcpy(out, p + i, run);
    out += run;
    i += run;
    if (i == n) break;
    const unsigned char b = p[i];
    if (kByteClasses[b] != kNonAscii) {
      out = PutEscape(out, b);
      ++i;
      continue;
    }
    const Utf8Rune r = DecodeRune(std::string_view(reinterpret_cast<const char*>(p) + i, n - i));
    if (r.size == 0) {
      out = Put(out, "\\ufffd");
      ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // U+2028 and U+2029 end a line in JavaScript source.
      out = r.rune == 0x2028 ? Put(out, "\\u2028") : Put(out, "\\u2029");
      i += r.size;
    } else {
      std::memcpy(out, p + i, r.size);
      out += r.size;
      i += r.size;
    }
  }
  return out;
}

template <class Json>
Status WriteTree(JsonWriter& writer, const Json& value) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::null:
      writer.Null();
      break;
    case Type::object:
      writer.BeginObject();
      for (auto it = value.cbegin(); it != value.cend(); ++it) {
        writer.Key(it.key());
        if (Status st = WriteTree(writer, it.value()); !st.ok()) return st;
      }
      writer.EndObject();
      break;
    case Type::array:
      writer.BeginArray();
      for (const auto& element : value) {
        if (Status st = WriteTree(writer, element); !st.ok()) return st;
      }
      writer.EndArray();
      break;
    case Type::string:
      writer.String(value.template get_ref<const typename Json::string_t&>());
      break;
    case Type::boolean:
      writer.Bool(value.template get<bool>());
      break;
    case Type::number_integer:
      writer.Int64(value.template get<int64_t>());
      break;
    case Type::number_unsigned:
      writer.Uint64(value.template get<uint64_t>());
      break;
    case Type::number_float:
      writer.Double(value.template get<double>());
      break;
    case Type::binary: {
      const auto& bytes = value.get_binary();
      writer.Bytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
      break;
    }
    case Type::discarded:
      return Error{"json: unsupported value: discarded"};
  }
  return writer.status();
}

template <class Json>
Result<std::string> Marshal(const Json& value, JsonStyle style) {
  std::string out;
  JsonWriter writer(out, style);
  if (Status st = WriteJsonValue(writer, value); !st.ok()) return st.error();
  return out;
}

}  // namespace

char* WriteJsonString(char* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  *out++ = '"';
  // Most texts need no escape: copied and checked at once, they are done then.
#if defined(__SSE2__)
  const size_t plain = CopyPlainRun(out, p, n);
#else
  const size_t plain = PlainRun(p, n);
  std::memcpy(out, p, plain);
#endif
  out = plain == n ? out + n : WriteEscaped(out + plain, p + plain, n - plain);
  *out++ = '"';
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t old = out.size();
  out.resize(old + JsonStringBound(text.size()) + kJsonStringSlack);
  out.resize(static_cast<size_t>(WriteJsonString(out.data() + old, text) - out.data()));
}

void JsonWriter::NewLine() {
  out_->push_back('\n');
  out_->append(static_cast<size_t>(depth_) * 4, ' ');
}

void JsonWriter::BeforeItem() {
  if (after_key_) return;
  if (!first_) out_->push_back(',');
  if (indented_ && depth_ > 0) NewLine();
}

void JsonWriter::Open(char bracket) {
  BeforeItem();
  out_->push_back(bracket);
  ++depth_;
  first_ = true;
  after_key_ = false;
}

void JsonWriter::Close(char bracket) {
  --depth_;
  if (indented_ && !first_) NewLine();
  out_->push_back(bracket);
  AfterKeyOrItem();
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view name) {
  BeforeItem();
  AppendJsonString(*out_, name);
  if (indented_) {
    out_->append(": ");
  } else {
    out_->push_back(':');
  }
  first_ = false;
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeItem();
  AppendJsonString(*out_, value);
  AfterKeyOrItem();
}

template <class I>
void JsonWriter::Integer(I value) {
  BeforeItem();
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out_->append(digits, end);
  AfterKeyOrItem();
}

void JsonWriter::Uint64(uint64_t value) { Integer(value); }
void JsonWriter::Int64(int64_t value) { Integer(value); }

void JsonWriter::Bool(bool value) {
  BeforeItem();
  out_->append(value ? "true" : "false");
  AfterKeyOrItem();
}

void JsonWriter::Null() {
  BeforeItem();
  out_->append("null");
  AfterKeyOrItem();
}

template <class F>
void JsonWriter::Floating(F value) {
  BeforeItem();
  if (!std::isfinite(value)) {
    if (status_.ok()) {
      const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
      status_ = Error{std::string("json: unsupported value: ") + name};
    }
    AfterKeyOrItem();
    return;
  }
  const F magnitude = std::fabs(value);
  const bool exponent_form = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  char text[64];
  const auto format = exponent_form ? std::chars_format::scientific : std::chars_format::fixed;
  const size_t len =
      static_cast<size_t>(std::to_chars(text, text + sizeof(text), value, format).ptr - text);
  // Single-digit negative exponents without the leading zero: 1e-07 becomes 1e-7.
  if (exponent_form && len >= 4 && text[len - 4] == 'e' && text[len - 3] == '-' &&
      text[len - 2] == '0') {
    text[len - 2] = text[len - 1];
    out_->append(text, len - 1);
  } else {
    out_->append(text, len);
  }
  AfterKeyOrItem();
}

void JsonWriter::Double(double value) { Floating(value); }
void JsonWriter::Float(float value) { Floating(value); }

void JsonWriter::Bytes(std::span<const uint8_t> value) {
  BeforeItem();
  out_->push_back('"');
  AppendBase64(*out_, value);
  out_->push_back('"');
  AfterKeyOrItem();
}

void JsonWriter::Bytes(std::string_view value) {
  Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

Status WriteJsonValue(JsonWriter& writer, const nlohmann::json& value) {
  return WriteTree(writer, value);
}
Status WriteJsonValue(JsonWriter& writer, const nlohmann::ordered_json& value) {
  return WriteTree(writer, value);
}

Result<std::string> MarshalJson(const nlohmann::json& value, JsonStyle style) {
  return Marshal(value, style);
}
Result<std::string> MarshalJson(const nlohmann::ordered_json& value, JsonStyle style) {
  return Marshal(value, style);
}

}  // namespace ids::utils
