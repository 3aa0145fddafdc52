/*
 * Turns values and nlohmann trees into JSON text appended to a string. Each writer call first
 * emits the separator its position needs, then the value, then updates two flags that tell the
 * next call whether a comma is due. Strings take a fast path that copies plain bytes in bulk and
 * enter the slower escaping loop at the first byte that needs attention. Trees are walked
 * recursively through the same calls. Numbers JSON cannot hold leave an error in the writer's
 * status, which ends a tree walk.
 */
#include "internal/utils/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/text/base64.h"
#include "common/text/utf8.h"

namespace ids::utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A plain byte is copied as it is and an escape byte is replaced on sight, but a non-ASCII byte
// can be judged only after decoding the sequence it starts.
enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (size_t b = 0; b < classes.size(); ++b) {
    // 0x7F falls through to plain: JSON requires escapes only for control characters below 0x20.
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

// The length of the run of plain bytes of `p`, `n` bytes long, from `i` on. Most of an output
// record's text is plain, so whole blocks of 16 are tested at once where the processor can; the
// last block of a text of 16 bytes or more overlaps the one before it.
size_t PlainRun(const unsigned char* p, size_t n, size_t i) {
  const size_t start = i;
#if defined(__SSE2__)
  using json_internal::FirstBit;
  using json_internal::Load16;
  using json_internal::SpecialBytes;
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = SpecialBytes(Load16(p + i)); mask != 0) {
      return i - start + FirstBit(mask);
    }
  }
  if (i == n) return n - start;
  if (n >= 16) {
    // This block starts before i, so the shift drops the bytes already passed and bit 0 stands for
    // p[i]. With n = 20 and i = 16 it loads bytes 4 to 19 and shifts by 12, leaving four bits for
    // bytes 16 to 19.
    const unsigned mask = SpecialBytes(Load16(p + n - 16)) >> (i - (n - 16));
    return mask != 0 ? i - start + FirstBit(mask) : n - start;
  }
#endif
  while (i < n && kByteClasses[p[i]] == kPlain) ++i;
  return i - start;
}

// N counts the literal's closing NUL, which must not reach the output.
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

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

constexpr std::array<uint64_t, 20> MakePowersOfTen() {
  std::array<uint64_t, 20> powers{};
  uint64_t p = 1;
  for (uint64_t& power : powers) {
    power = p;
    // The table ends at 10^19, the largest power that fits. The multiplication after it wraps,
    // which is defined for unsigned values, and its result is not stored.
    p *= 10;
  }
  return powers;
}
constexpr std::array<uint64_t, 20> kPowersOfTen = MakePowersOfTen();

// The number of decimal digits of `v` > 0: from its bit length (log10 2 is about 1233 / 4096),
// corrected by one comparison.
size_t DecimalDigits(uint64_t v) {
  // The count of leading zeros is undefined for 0, hence the precondition; WriteDecimal handles
  // values below 10 before it calls this.
  const auto bits = static_cast<size_t>(64 - __builtin_clzll(v));
  // 999 and 1000 both have 10 bits, and 10 * 1233 >> 12 is 3; comparing with 10^3 then gives 3 and
  // 4 digits. For 64 bits the guess is 19, the last index of the table.
  const size_t guess = bits * 1233 >> 12;
  return guess + (v >= kPowersOfTen[guess] ? 1 : 0);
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
        // Returning at once leaves the enclosing brackets open, so the text is incomplete after an
        // error.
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
      // Taken by reference, so the string is not copied before it is escaped.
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
  // Number calls return nothing, so their failure shows up here: a NaN leaf returns the error to
  // its parent's loop, which stops the walk.
  return writer.status();
}

template <class Json>
Result<std::string> Marshal(const Json& value, JsonStyle style) {
  std::string out;
  JsonWriter writer(out, style);
  // On failure the partial text is dropped with the local string and only the error leaves.
  if (Status st = WriteJsonValue(writer, value); !st.ok()) return st.error();
  return out;
}

}  // namespace

namespace json_internal {

#if !defined(__SSE2__)
size_t CopyPlainRun(char* out, const char* p, size_t n) {
  const size_t plain = PlainRun(reinterpret_cast<const unsigned char*>(p), n, 0);
  std::memcpy(out, p, plain);
  return plain;
}
#endif

char* WriteEscapedRest(char* out, std::string_view text, size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = from;
  // At the top of each pass p[i] is not plain. The pass writes that one character, then the plain
  // run behind it, which restores the condition or reaches the end.
  while (i < n) {
    const unsigned char b = p[i];
    if (kByteClasses[b] == kEscape) {
      out = PutEscape(out, b);
      ++i;
    } else if (kByteClasses[b] == kNonAscii) {
      const Utf8Rune r = DecodeRune(text.substr(i));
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
#if defined(__SSE2__)
    // The plain run after it, copied a block at a time while 16 bytes are left: the room kept
    // for escapes still to come covers what a block writes past the run.
    bool stopped = false;
    while (n - i >= 16 && !stopped) {
      const __m128i v = Load16(p + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      const unsigned mask = SpecialBytes(v);
      // FirstBit is undefined for an empty mask, so a fully plain block is given its length, 16,
      // directly. If the run is shorter, the next write starts at its end and covers the surplus
      // bytes.
      const size_t run = mask != 0 ? FirstBit(mask) : 16;
      out += run;
      i += run;
      stopped = mask != 0;
    }
    // The byte at i is already known to be special, so there is no run left to measure.
    if (stopped) continue;
    const size_t run = PlainRun(p, n, i);
    // The loop ended without a stop, so fewer than 16 bytes remain, which is the limit CopyShort
    // requires.
    CopyShort(out, text.data() + i, run);
#else
    const size_t run = PlainRun(p, n, i);
    std::memcpy(out, p + i, run);
#endif
    out += run;
    i += run;
  }
  *out++ = '"';
  return out;
}

}  // namespace json_internal

char* WriteDecimal(char* out, uint64_t value) {
  // This also keeps zero away from DecimalDigits.
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  char* const end = out + DecimalDigits(value);
  char* p = end;
  // Four digits a step, split into two pairs in 32 bits.
  while (value >= 10000) {
    // For 1234567 the first step leaves rest = 123 and four = 4567, and writes 67 and then 45 in
    // front of it. The code below the loop then writes 23 and finally 1.
    const uint64_t rest = value / 10000;
    const auto four = static_cast<uint32_t>(value - rest * 10000);
    const uint32_t high = four / 100;
    std::memcpy(p - 2, &kDigitPairs[2 * (four - high * 100)], 2);
    std::memcpy(p - 4, &kDigitPairs[2 * high], 2);
    p -= 4;
    value = rest;
  }
  auto small = static_cast<uint32_t>(value);
  if (small >= 100) {
    const uint32_t high = small / 100;
    std::memcpy(p - 2, &kDigitPairs[2 * (small - high * 100)], 2);
    p -= 2;
    small = high;
  }
  // One or two digits are left here. A pair from the table would put a leading zero in front of a
  // single digit, one byte before the start of the number.
  if (small >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * small], 2);
  } else {
    p[-1] = static_cast<char>('0' + small);
  }
  return end;
}

char* WriteDecimal(char* out, int64_t value) {
  if (value >= 0) return WriteDecimal(out, static_cast<uint64_t>(value));
  *out = '-';
  // Negated as unsigned: the least int64 has no positive counterpart.
  return WriteDecimal(out + 1, uint64_t{0} - static_cast<uint64_t>(value));
}

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t old = out.size();
  // Growing first makes the whole worst-case room initialised, as WriteJsonString requires; the
  // second resize cuts it back to what was written. The growth may move the buffer, so `text` must
  // not view `out`.
  out.resize(old + JsonStringBound(text.size()) + kJsonStringSlack);
  out.resize(static_cast<size_t>(WriteJsonString(out.data() + old, text) - out.data()));
}

void JsonWriter::NewLine() {
  out_->push_back('\n');
  out_->append(static_cast<size_t>(depth_) * 4, ' ');
}

void JsonWriter::BeforeItem() {
  // The comma and line break were already written in front of the name. The flag stays set here;
  // the caller clears it once the value is written.
  if (after_key_) return;
  if (!first_) out_->push_back(',');
  if (indented_ && depth_ > 0) NewLine();
}

// No stack of flags is needed: `first_` starts afresh for the new level, and when Close returns to
// the parent, that level has at least this one item.
void JsonWriter::Open(char bracket) {
  BeforeItem();
  out_->push_back(bracket);
  ++depth_;
  first_ = true;
  after_key_ = false;
}

void JsonWriter::Close(char bracket) {
  // Lowered before the line break, so the bracket lines up with the line that opened it. An empty
  // container still has `first_` set and stays on one line, as {} or [].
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
  // Both extremes need exactly 20 characters: the greatest uint64 has 20 digits, the least int64 a
  // sign and 19.
  char digits[20];
  out_->append(digits, WriteDecimal(digits, value));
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
  // Nothing is written in the value's place, but the flags still advance, so later calls and Close
  // keep working. Only the first error is kept.
  if (!std::isfinite(value)) {
    if (status_.ok()) {
      const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
      status_ = Error{std::string("json: unsupported value: ") + name};
    }
    AfterKeyOrItem();
    return;
  }
  const F magnitude = std::fabs(value);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out in exponent form.
  const bool exponent_form = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  // The limits on fixed form keep the text short: below 1e21 there are at most 21 integer digits,
  // and from 1e-6 on at most five zeros follow the point before the significant digits.
  char text[64];
  const auto format = exponent_form ? std::chars_format::scientific : std::chars_format::fixed;
  const size_t len =
      static_cast<size_t>(std::to_chars(text, text + sizeof(text), value, format).ptr - text);
  // Single-digit negative exponents without the leading zero: 1e-07 becomes 1e-7.
  if (exponent_form && len >= 4 && text[len - 4] == 'e' && text[len - 3] == '-' &&
      text[len - 2] == '0') {
    // In 1e-07 the last digit moves over the zero and four characters are kept. 1e-10 has no zero
    // in that place, and in 1e-100 the 'e' sits one position earlier, so both stay as they are.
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
  // The Base64 alphabet holds no character that needs escaping, so the text goes straight between
  // the quotes.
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
