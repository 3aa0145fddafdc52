#pragma once

// A streaming JSON writer with fixed, HTML-safe escaping, so that the output records and debug
// texts do not depend on a library's escaping choices. It appends to a caller-owned buffer: the
// hot path clears and reuses one std::string per thread and allocates only when it grows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// AppendJsonString into a caller-sized buffer, for encoders that write a whole record in one go:
// `out` must have JsonStringBound(text.size()) + kJsonStringSlack bytes of room, all of them
// initialised. Returns the end of the written text.
char* WriteJsonString(char* out, std::string_view text);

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
