#include "internal/utils/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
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

// The length of the run of plain bytes at the start of [p, p + n). Most of an output record's
// text is plain, so whole blocks of 16 are tested at once where the processor can.
size_t PlainRun(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 on are negative, so this also catches non-ASCII.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, ampersand));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kByteClasses[p[i]] == kPlain) ++i;
  return i;
}

void AppendControlEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
      out.append(escape, sizeof(escape));
    }
  }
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

void AppendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  // Bytes that need no escape are copied in runs.
  size_t run_start = 0;
  size_t i = 0;
  while (i < n) {
    i += PlainRun(p + i, n - i);
    if (i == n) break;
    const unsigned char b = p[i];
    const uint8_t byte_class = kByteClasses[b];
    if (byte_class == kNonAscii) {
      const Utf8Rune r = DecodeRune(text.substr(i));
      // U+2028 and U+2029 end a line in JavaScript source.
      const bool line_separator = r.rune == 0x2028 || r.rune == 0x2029;
      if (r.size != 0 && !line_separator) {
        i += r.size;
        continue;
      }
      out.append(text.data() + run_start, i - run_start);
      if (r.size == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
        i += r.size;
      }
      run_start = i;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    AppendControlEscape(out, b);
    ++i;
    run_start = i;
  }
  out.append(text.data() + run_start, n - run_start);
  out.push_back('"');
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
