/*
 * Turns 128-bit identifiers and IP addresses into text, and JSON values or protobuf messages into
 * indented JSON. Identifiers go through one hex routine, vectorized where SSE2 is available, and
 * then get their dashes; addresses go by field presence and byte count to a dotted, IPv6 or raw
 * hex form. The low-level writers take a pointer into a buffer the caller has sized and return the
 * end of what they wrote, without a terminating zero. The only data they share are constant
 * tables.
 */
#include "internal/utils/render.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core_types.pb.h"
#include "internal/utils/json_writer.h"
#include "internal/utils/logger.h"
#include "internal/utils/proto_view.h"

namespace ids::utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

char* WriteHexByte(char* out, uint8_t b) {
  out[0] = kHexDigits[b >> 4];
  out[1] = kHexDigits[b & 0x0F];
  return out + 2;
}

// The 32 lower-case hex digits of `left` then `right`, each most significant first.
#if defined(__SSE2__)
// All at once: each byte is split into its two nibbles, which become digits side by side.
void WriteHex128(char* out, uint64_t left, uint64_t right) {
  // The byte swaps below put the most significant byte first in memory only on a little-endian
  // machine.
  static_assert(std::endian::native == std::endian::little);
  // The second argument fills the low half of the register, which is stored first, so `left` comes
  // out before `right`.
  const __m128i bytes = _mm_set_epi64x(static_cast<int64_t>(__builtin_bswap64(right)),
                                       static_cast<int64_t>(__builtin_bswap64(left)));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // The shift works on 16-bit lanes and drags bits of the neighbouring byte into the upper nibble;
  // the mask removes them.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const auto digits = [](__m128i n) {
    // The comparison gives all ones for nibbles above 9, so only those get the extra 39 that leads
    // from the digits to the letters: 11 becomes 11 + 48 + 39 = 98, which is 'b'.
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
  };
  // Interleaving puts each high nibble before its low one: byte 0x5e gives 5, 14 and then "5e".
  // The low eight bytes make the first 16 characters, the high eight the rest.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
}
#else
void WriteHex128(char* out, uint64_t left, uint64_t right) {
  // Fills both halves from their last digit backwards, since the lowest nibble is the one at hand.
  for (int i = 15; i >= 0; --i, left >>= 4, right >>= 4) {
    out[i] = kHexDigits[left & 0x0F];
    out[16 + i] = kHexDigits[right & 0x0F];
  }
}
#endif

// The decimal text of each byte value, its digits padded to four bytes and its length last.
constexpr std::array<std::array<char, 4>, 256> MakeDecimalBytes() {
  std::array<std::array<char, 4>, 256> texts{};
  for (size_t b = 0; b < texts.size(); ++b) {
    auto& t = texts[b];
    const char digits[3] = {static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                            static_cast<char>('0' + b % 10)};
    const size_t len = b >= 100 ? 3 : b >= 10 ? 2 : 1;
    // Copies only the significant digits: 7 has the digits "007" and length 1, so the entry starts
    // with '7' and its last byte is 1.
    for (size_t i = 0; i < len; ++i) t[i] = digits[3 - len + i];
    t[3] = static_cast<char>(len);
  }
  return texts;
}
constexpr std::array<std::array<char, 4>, 256> kDecimalBytes = MakeDecimalBytes();

// Writes the digits and a '.' after them, which the next octet or the caller overwrites; `out`
// has room for 16 bytes.
char* WriteDotted(char* out, const uint8_t (&octets)[4]) {
  for (int i = 0; i < 4; ++i) {
    const auto& t = kDecimalBytes[octets[i]];
    std::memcpy(out, t.data(), 4);
    out += t[3];
    *out++ = '.';
  }
  return out - 1;
}

// Lower-case hex of a 16-bit group without leading zeros.
char* WriteHexGroup(char* out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0x0F;
    // A zero is skipped only while no digit has been written and it is not the last: 0x0db8 gives
    // "db8", 0x0101 gives "101" and 0 gives "0".
    if (digit != 0 || started || shift == 0) {
      *out++ = kHexDigits[digit];
      started = true;
    }
  }
  return out;
}

// RFC 5952: the first longest run of two or more zero groups becomes "::".
std::string Ipv6Text(const uint8_t* bytes) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
  int best_start = -1;
  // Starting at 1 means that a lone zero group never counts as a run to shorten.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    // The strict comparison keeps the earlier of two equal runs. For 2001:0:0:1:0:0:0:1 the run at
    // group 1 has length 2 and the one at group 4 has length 3, so the second wins and the text is
    // "2001:0:0:1::1".
    if (end - i > best_len) {
      best_start = i;
      best_len = end - i;
    }
    i = end;
  }
  // Eight groups of four digits and seven colons are the longest case; "::" replaces at least two
  // groups and only shortens the text.
  char text[39];
  char* out = text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      // The loop's own increment supplies the last step over the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already separates the next group.
    if (i > 0 && out[-1] != ':') *out++ = ':';
    out = WriteHexGroup(out, groups[i]);
  }
  return std::string(text, out);
}

std::string BytesAddressText(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[16];
  switch (raw.size()) {
    case 0:
      return "<nil>";
    case 4:
      return std::string(text, WriteDotted(text, {bytes[0], bytes[1], bytes[2], bytes[3]}));
    case 16:
      if (std::memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        return std::string(text, WriteDotted(text, {bytes[12], bytes[13], bytes[14], bytes[15]}));
      }
      return Ipv6Text(bytes);
    default: {
      // The fill character serves as the leading '?'; the hex digits overwrite all the others.
      std::string out(1 + 2 * raw.size(), '?');
      char* digits = out.data() + 1;
      for (size_t i = 0; i < raw.size(); ++i) digits = WriteHexByte(digits, bytes[i]);
      return out;
    }
  }
}

template <class V>
std::string PrettyOrLog(const V& value) {
  Result<std::string> text = [&] {
    // A message passed as the base class also takes this branch, since std::is_base_of holds for a
    // class and itself.
    if constexpr (std::is_base_of_v<google::protobuf::Message, V>) {
      return MarshalProtoJson(value, JsonStyle::kIndented);
    } else {
      return MarshalJson(value, JsonStyle::kIndented);
    }
  }();
  if (!text.ok()) {
    Log().Error("Error in marshalling json for idsJsonEvent: %v", text.error());
    return "";
  }
  return std::move(text).value();
}

}  // namespace

Result<std::string> UuidToStr(const ids::UuidMsg* uuid) {
  if (uuid == nullptr) return Error{"uuid nil error"};
  std::string text;
  WriteUuid(*uuid, text);
  return text;
}

void WriteUuid(const ids::UuidMsg& uuid, std::string& out) {
  WriteUuid(uuid.left(), uuid.right(), out);
}

void WriteUuid(uint64_t left, uint64_t right, std::string& out) {
  char hex[32];
  WriteHex128(hex, left, right);
  // Whatever `out` held is replaced: all 36 positions are written below, 32 digits and four
  // dashes.
  out.resize(36);
  char* text = out.data();
  std::memcpy(text, hex, 8);
  text[8] = '-';
  std::memcpy(text + 9, hex + 8, 4);
  text[13] = '-';
  std::memcpy(text + 14, hex + 12, 4);
  text[18] = '-';
  std::memcpy(text + 19, hex + 16, 4);
  text[23] = '-';
  std::memcpy(text + 24, hex + 20, 12);
}

std::string IpToStr(const ids::IpAddressMsg* ip, std::source_location where) {
  if (ip == nullptr) {
    Log().Text(Level::Warn, "ip message is nil", where);
    return "";
  }
  // Presence is passed on separately from the value, so an address of 0 stays distinct from an
  // absent one. The view points into the message, which outlives the call.
  return IpText(ip->has_ipv4() ? std::optional<uint32_t>(ip->ipv4()) : std::nullopt,
                ip->has_ipv6() ? std::optional<std::string_view>(ip->ipv6()) : std::nullopt);
}

std::string IpText(std::optional<uint32_t> ipv4, std::optional<std::string_view> ipv6) {
  if (ipv4) {
    const uint32_t v = *ipv4;
    char text[16];
    // The high byte is the first octet: 3232235777 is 0xC0A80101 and gives 192.168.1.1.
    const uint8_t octets[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return std::string(text, WriteDotted(text, octets));
  }
  if (ipv6) return BytesAddressText(*ipv6);
  return "";
}

bool IsAddressText(std::string_view text) {
  // Dotted decimal and RFC 5952 texts start with a digit, a hex letter or ':'.
  return !text.empty() && text.front() != '<' && text.front() != '?';
}

std::string GetPrettyJsonStr(const nlohmann::json& value) { return PrettyOrLog(value); }
std::string GetPrettyJsonStr(const nlohmann::ordered_json& value) { return PrettyOrLog(value); }
std::string GetPrettyJsonStr(const google::protobuf::Message& message) {
  return PrettyOrLog(message);
}

}  // namespace ids::utils
