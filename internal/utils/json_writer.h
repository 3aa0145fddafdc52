#pragma once

// A streaming JSON writer with fixed, HTML-safe escaping, so that the output records and debug
// texts do not depend on a library's escaping choices. It appends to a caller-owned buffer: the
// hot path clears and reuses one std::string per thread and allocates only when it grows.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json_fwd.hpp>

#include "common/result/result.h"

namespace ids::utils {

enum class JsonStyle {
  kCompact,
  // Four blanks per level, one member or element per line, ": " after names, no final newline.
  kIndented,
};

// Appends `text` as a JSON string, quotes included: ", \ and line feed, carriage return and tab as
// short escapes, other control characters as \u00xx, <, > and & as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, and each byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// The most bytes WriteJsonString writes for `size` bytes of text: six for each, and the quotes.
constexpr size_t JsonStringBound(size_t size) { return 6 * size + 2; }
// How far past the text WriteJsonString writes it may read: the copied text is checked in whole
// blocks of 16, in place.
inline constexpr size_t kJsonStringSlack = 16;

namespace json_internal {

// Copies fewer than 16 bytes in two overlapping moves at most.
inline void CopyShort(char* out, const char* p, size_t n) {
  if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    out[0] = p[0];
    out[n / 2] = p[n / 2];
    out[n - 1] = p[n - 1];
  }
}

#if defined(__SSE2__)
// The bytes of a block of 16 that need an escape or a UTF-8 check, one bit each.
inline unsigned SpecialBytes(__m128i v) {
  // Signed compare: from 0x20 to 0x7F, everything but the control characters and non-ASCII.
  const __m128i printable = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F));
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1: one compare finds each pair.
  __m128i escaped = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  escaped = _mm_or_si128(escaped,
                         _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(escaped, printable))) ^ 0xFFFFu;
}

inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline size_t FirstBit(unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)); }

// Copies [p, p + n) to `out` and gives the length of its leading run of plain bytes (none to
// escape or check as UTF-8); only that run is sure to be copied. `out` has n + kJsonStringSlack
// bytes of room, all initialised. Texts of 16 bytes and more go in blocks, the last one
// overlapping its neighbour; shorter ones are copied in two overlapping moves and checked in
// place, where the check reads into the slack.
inline size_t CopyPlainRun(char* out, const char* p, size_t n) {
  if (n >= 16) {
    size_t at = 0;
    for (;;) {
      const __m128i v = Load16(p + at);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
      if (const unsigned mask = SpecialBytes(v); mask != 0) return at + FirstBit(mask);
      if (at + 16 == n) return n;
      at = at + 32 <= n ? at + 16 : n - 16;
    }
  }
  CopyShort(out, p, n);
  // The slack past the text counts as special: the run ends there at the latest.
  return FirstBit(SpecialBytes(Load16(out)) | (0xFFFFu << n));
}
#else
// As above, without vector registers.
size_t CopyPlainRun(char* out, const char* p, size_t n);
#endif

// Copies `n` bytes, 16 at a time and the last 16 overlapping, or CopyShort below 16.
inline void CopyText(char* out, const char* p, size_t n) {
  if (n < 16) {
    CopyShort(out, p, n);
    return;
  }
  for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, p + i, 16);
  std::memcpy(out + n - 16, p + n - 16, 16);
}

// Writes `text` from `from`, its first byte that is not plain, escaped, and the closing quote.
char* WriteEscapedRest(char* out, std::string_view text, size_t from);

}  // namespace json_internal

// AppendJsonString into a caller-sized buffer, for encoders that write a whole record in one go:
// `out` must have JsonStringBound(text.size()) + kJsonStringSlack bytes of room, all of them
// initialised. Returns the end of the written text. Inline: records are mostly short texts.
inline char* WriteJsonString(char* out, std::string_view text) {
  *out++ = '"';
  const size_t plain = json_internal::CopyPlainRun(out, text.data(), text.size());
  if (plain != text.size()) return json_internal::WriteEscapedRest(out + plain, text, plain);
  out += plain;
  *out++ = '"';
  return out;
}

// The decimal text of `value` at `out`, which has room for 20 bytes; returns its end. Its length is
// known up front and its digits are written from the end, four a step as two pairs from a table:
// numbers are a third of a record's members.
char* WriteDecimal(char* out, uint64_t value);
char* WriteDecimal(char* out, int64_t value);

// Writes one JSON value into `out`. The caller pairs Begin/End calls and gives a Key before each
// object member; the writer adds separators and indentation. A value JSON cannot hold (NaN,
// infinities) is left out and recorded: status() gives the first such error, and the text is then
// not to be used.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::kCompact)
      : out_(&out), indented_(style == JsonStyle::kIndented) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view value);
  void Uint64(uint64_t value);
  void Int64(int64_t value);
  void Bool(bool value);
  void Null();
  // Shortest text that reads back to the same value; exponent form below 1e-6 and from 1e21 on.
  void Double(double value);
  // As Double, with the shortest text for single precision.
  void Float(float value);
  // Base64 text.
  void Bytes(std::span<const uint8_t> value);
  void Bytes(std::string_view value);

  const Status& status() const { return status_; }

 private:
  // Separator and indentation before a value or a member name.
  void BeforeItem();
  void AfterKeyOrItem() {
    first_ = false;
    after_key_ = false;
  }
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();
  template <class I>
  void Integer(I value);
  template <class F>
  void Floating(F value);

  std::string* out_;
  bool indented_;
  int depth_ = 0;
  // No member or element written yet at the current level.
  bool first_ = true;
  // The next value belongs to the member name just written.
  bool after_key_ = false;
  Status status_;
};

// Writes a nlohmann tree: objects in the tree's own member order (sorted keys for nlohmann::json,
// insertion order for nlohmann::ordered_json), binary values as Base64. Fails on NaN, infinities
// and discarded values.
Status WriteJsonValue(JsonWriter& writer, const nlohmann::json& value);
Status WriteJsonValue(JsonWriter& writer, const nlohmann::ordered_json& value);

// The whole text of a nlohmann tree, or the writer's error.
Result<std::string> MarshalJson(const nlohmann::json& value, JsonStyle style);
Result<std::string> MarshalJson(const nlohmann::ordered_json& value, JsonStyle style);

}  // namespace ids::utils
