/*
 * Checks the JSON writer from the bottom up: string escaping, decimal digits, the streaming calls,
 * then whole nlohmann trees. Escaping is compared with literal texts and then repeated at many
 * offsets and lengths, because the writer handles blocks of 16 bytes, the last block and short
 * texts by different paths. Integers are compared with std::to_chars, other output with literals.
 * Each case uses its own buffer and writer, since a writer keeps its nesting state and first error
 * for its whole life.
 */
#include "internal/utils/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ids::utils {
namespace {

// Goes through the growing entry point, whose room beyond the text is zero-filled by resize.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A hex escape takes in every hex digit that follows, so literals such as "\xff" "b" are split
  // to keep the b a separate character. The row that starts with a NUL passes its length, or the
  // string would be empty.
  const Case cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      // Neighbours of U+2028/U+2029 and other scripts pass through unchanged.
      {"\u2027\u202a\u00e9\u4e2d\U0001F600", "\"\u2027\u202a\u00e9\u4e2d\U0001F600\""},
      // A literal U+FFFD is valid UTF-8 and stays as it is.
      {"\ufffd", "\"\ufffd\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      // Every byte of a broken sequence is replaced on its own.
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    // Prints the input in escaped form, so control and broken bytes stay readable in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Plain bytes are skipped in blocks: a byte that needs attention must be found at every offset,
// before, inside and after a block, and in the middle of a run of plain bytes on either side.
TEST(JsonStringTest, EscapesAtEveryOffset) {
  // The accented letter comes out unchanged but still interrupts the plain run, as its bytes must
  // be checked as UTF-8. The blank is plain and serves as the control case.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},      {"\n", R"(\n)"},         {"<", R"(\u003c)"},
      {">", R"(\u003e)"},    {"&", R"(\u0026)"},   {"\x01", R"(\u0001)"},   {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"}, {"\u00e9", "\u00e9"}, {"\u2028", R"(\u2028)"}, {" ", " "},
  };
  for (const auto& [special, escaped] : specials) {
    // With 40 plain bytes around it, the special text moves across the block borders at 16 and 32
    // and into the overlapping last block.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string tail(40 - at, 'z');
      SCOPED_TRACE(testing::PrintToString(special) + " at " + std::to_string(at));
      EXPECT_EQ(Quoted(std::string(at, 'a') + special + tail),
                "\"" + std::string(at, 'a') + escaped + tail + "\"");
    }
    // Texts shorter than a block are checked apart from longer ones: every length up to two
    // blocks, every place.
    for (size_t size = 1; size <= 32; ++size) {
      for (size_t at = 0; at < size; ++at) {
        const std::string tail(size - at - 1, 'z');
        SCOPED_TRACE(testing::PrintToString(special) + " at " + std::to_string(at) + " of " +
                     std::to_string(size));
        EXPECT_EQ(Quoted(std::string(at, 'a') + special + tail),
                  "\"" + std::string(at, 'a') + escaped + tail + "\"");
      }
    }
  }
}

// Encoders write into a buffer they sized: whatever its slack holds, the text is the same, and
// nothing is written past the bound.
TEST(JsonStringTest, WritesInPlaceWithinItsBound) {
  // The filler becomes the slack behind a short text, which the block check reads. 'x' looks plain
  // there and could lengthen the run; the quote and the NUL look special and could end it early.
  for (const char filler : {'x', '"', '\0'}) {
    for (size_t n = 0; n <= 40; ++n) {
      // The three shapes take different paths: all plain, a plain run followed by bytes that need
      // work, and a special first byte where the fast path copies no run at all.
      for (const std::string& text :
           {std::string(n, 'a'), std::string(n, 'a') + "<\xff\u2028", "\"" + std::string(n, 'b')}) {
        SCOPED_TRACE(testing::PrintToString(text) + " filler " + filler);
        const size_t room = JsonStringBound(text.size()) + kJsonStringSlack;
        // Eight bytes beyond the promised room act as a guard; they must still hold the filler
        // after the call.
        std::string buffer(room + 8, filler);
        char* end = WriteJsonString(buffer.data(), text);
        // Quoted runs the same writer over zero-filled room, so this comparison shows that the
        // slack has no influence; the correctness of the escapes rests on the literal tables
        // above.
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(end - buffer.data())),
                  Quoted(text));
        EXPECT_EQ(buffer.substr(room), std::string(8, filler));
      }
    }
  }
}

// Every digit count and both sides of each power of ten, against the standard library.
TEST(JsonNumberTest, DecimalTextOfEveryLength) {
  std::vector<uint64_t> values = {0, 1, 9, std::numeric_limits<uint64_t>::max()};
  for (uint64_t p = 10; p <= 10000000000000000000u; p *= 10) {
    // For p = 100 these are 99, 100, 101 and 73: the last value with two digits, the first two
    // with three, and one from inside the two-digit range.
    for (uint64_t v : {p - 1, p, p + 1, p / 10 * 7 + 3}) values.push_back(v);
    // Ten times 10^19 wraps to a value below the limit, so the loop condition alone would not end
    // the loop.
    if (p == 10000000000000000000u) break;
  }
  // The sweep crosses 10000, where the writer begins to split off groups of four digits, and meets
  // groups with leading zeros, such as 10003.
  for (uint64_t v = 0; v < 100000; v += 7) values.push_back(v);
  for (const uint64_t v : values) {
    char want[24];
    char got[24];
    EXPECT_EQ(std::string(got, WriteDecimal(got, v)),
              std::string(want, std::to_chars(want, want + sizeof want, v).ptr));
    // The cast turns values above the int64 range negative, which adds large negative inputs.
    // Halving first keeps the other value within range, so its negation cannot overflow.
    for (const int64_t s : {static_cast<int64_t>(v), -static_cast<int64_t>(v >> 1)}) {
      EXPECT_EQ(std::string(got, WriteDecimal(got, s)),
                std::string(want, std::to_chars(want, want + sizeof want, s).ptr));
    }
  }
  char got[24];
  // Its magnitude is one more than the greatest int64, so negating it as a signed value would
  // overflow.
  EXPECT_EQ(std::string(got, WriteDecimal(got, std::numeric_limits<int64_t>::min())),
            "-9223372036854775808");
}

TEST(JsonWriterTest, ScalarsCompact) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  // This value and the next each take 20 characters, the full size of the writer's digit buffer.
  w.Uint64(std::numeric_limits<uint64_t>::max());
  w.Int64(std::numeric_limits<int64_t>::min());
  w.Uint64(0);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.String("s");
  // The bytes 00 FF split into the six-bit groups 0, 15 and 60, which are A, P and 8; one = pads
  // the group of four. The length is given because the data starts with a NUL.
  w.Bytes(std::string_view("\x00\xff", 2));
  w.EndArray();
  EXPECT_TRUE(w.status().ok());
  EXPECT_EQ(out, R"([18446744073709551615,-9223372036854775808,0,true,false,null,"s","AP8="])");
}

TEST(JsonWriterTest, FloatingPointForms) {
  struct Case {
    double in;
    std::string want;
  };
  // 1e20 and 1e21 sit on either side of the upper switch to exponent form, 1e-6 and 1e-7 on either
  // side of the lower one. Only a one-digit negative exponent loses its zero, so 1.5e-10 keeps
  // both digits.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.Double(c.in);
    EXPECT_TRUE(w.status().ok());
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  JsonWriter w(out);
  // Widened to double first, 0.1f would need many more digits, about 0.10000000149, to read back
  // to the same value.
  w.Float(0.1f);
  EXPECT_EQ(out, "0.1");
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  struct Case {
    double in;
    std::string error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.BeginArray();
    w.Double(c.in);
    // After an infinity this second failure has a different message, so an overwritten error would
    // show.
    w.Double(std::nan(""));
    w.EndArray();
    ASSERT_FALSE(w.status().ok());
    // The first failure is the one reported.
    EXPECT_EQ(w.status().error().message, c.error);
  }
}

// Builds {"a":1,"list":[true,{}],"empty":[],"obj":{"k":"v"}} through the streaming interface.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.Uint64(1);
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  // An empty object as an array element follows a comma, not a name, and must stay {} on its own
  // line in the indented form.
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("obj");
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.EndObject();
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  std::string compact;
  JsonWriter c(compact);
  WriteSample(c);
  EXPECT_EQ(compact, R"({"a":1,"list":[true,{}],"empty":[],"obj":{"k":"v"}})");

  std::string indented;
  JsonWriter i(indented, JsonStyle::kIndented);
  WriteSample(i);
  EXPECT_EQ(indented,
            "{\n"
            "    \"a\": 1,\n"
            "    \"list\": [\n"
            "        true,\n"
            "        {}\n"
            "    ],\n"
            "    \"empty\": [],\n"
            "    \"obj\": {\n"
            "        \"k\": \"v\"\n"
            "    }\n"
            "}");
}

TEST(JsonWriterTest, AppendsToCallerBuffer) {
  std::string buffer = "prefix ";
  // Separators depend on the writer's own flags, not on the buffer's content, so existing text
  // brings no comma in front of the first value.
  JsonWriter w(buffer);
  w.BeginObject();
  w.Key("k<");
  w.Int64(-1);
  w.EndObject();
  EXPECT_EQ(buffer, R"(prefix {"k\u003c":-1})");
}

TEST(MarshalJsonTest, MapKeysSortedRecordKeysInOrder) {
  // Braced pairs that all start with a string become an object, and nlohmann::json keeps its keys
  // sorted whatever order they are listed in.
  const nlohmann::json map_like = {{"zeta", 1}, {"alpha", 2}, {"mid", {{"b", 1}, {"a", 2}}}};
  nlohmann::ordered_json record_like;
  record_like["zeta"] = 1;
  record_like["alpha"] = 2;
  record_like["mid"]["b"] = 1;
  record_like["mid"]["a"] = 2;

  auto sorted = MarshalJson(map_like, JsonStyle::kCompact);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(*sorted, R"({"alpha":2,"mid":{"a":2,"b":1},"zeta":1})");
  auto declared = MarshalJson(record_like, JsonStyle::kCompact);
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(*declared, R"({"zeta":1,"alpha":2,"mid":{"b":1,"a":2}})");
}

TEST(MarshalJsonTest, ValueKinds) {
  nlohmann::json value = {
      {"big", std::numeric_limits<uint64_t>::max()},
      {"neg", -7},
      {"float", 2.5},
      {"bin", nlohmann::json::binary({0x01, 0x02, 0x03})},
      {"null", nullptr},
      {"text", "<&>"},
      {"arr", nlohmann::json::array({1, "x"})},
      {"obj", nlohmann::json::object()},
  };
  auto text = MarshalJson(value, JsonStyle::kCompact);
  ASSERT_TRUE(text.ok());
  // Members are expected in key order, not in the order listed above. The bytes 01 02 03 fill one
  // Base64 group exactly, so AQID has no padding.
  EXPECT_EQ(*text, R"({"arr":[1,"x"],"big":18446744073709551615,"bin":"AQID","float":2.5,"neg":-7,)"
                   R"("null":null,"obj":{},"text":"\u003c\u0026\u003e"})");

  // Even with indentation, empty containers get no line break between their brackets.
  auto empty_object = MarshalJson(nlohmann::json::object(), JsonStyle::kIndented);
  ASSERT_TRUE(empty_object.ok());
  EXPECT_EQ(*empty_object, "{}");
  auto empty_array = MarshalJson(nlohmann::json::array(), JsonStyle::kIndented);
  ASSERT_TRUE(empty_array.ok());
  EXPECT_EQ(*empty_array, "[]");
}

TEST(MarshalJsonTest, NanFails) {
  // The NaN sits inside an object, so its error has to come back through the enclosing level of
  // the tree walk.
  const nlohmann::json value = {{"x", std::nan("")}};
  auto text = MarshalJson(value, JsonStyle::kIndented);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
}

}  // namespace
}  // namespace ids::utils
