#include "internal/utils/render.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The 8 lower-case hex digits of `v`, most significant first, worked out in one 64-bit word: each
// nibble is spread to a byte of its own and turned into its digit, all at once.
void WriteHex32(char* out, uint32_t v) {
  uint64_t x = v;
  x = (x | x << 16) & 0x0000FFFF0000FFFF;
  x = (x | x << 8) & 0x00FF00FF00FF00FF;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0F;
  // Now byte i holds nibble i, counted from the least significant: digits above 9 get the
  // distance from '9' + 1 to 'a' added.
  const uint64_t letters = ((x + 0x0606060606060606) >> 4) & 0x0101010101010101;
  x += 0x3030303030303030 + letters * ('a' - '9' - 1);
  // Most significant first in memory.
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  std::memcpy(out, &x, 8);
}

// The 16 lower-case hex digits of `v`, most significant first.
void WriteHex64(char* out, uint64_t v) {
  WriteHex32(out, static_cast<uint32_t>(v >> 32));
  WriteHex32(out + 8, static_cast<uint32_t>(v));
}

// The decimal text of each byte value, its digits padded to four bytes and its length last.
constexpr std::array<std::array<char, 4>, 256> MakeDecimalBytes() {
  std::array<std::array<char, 4>, 256> texts{};
  for (size_t b = 0; b < texts.size(); ++b) {
    auto& t = texts[b];
    const char digits[3] = {static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                            static_cast<char>('0' + b % 10)};
    const size_t len = b >= 100 ? 3 : b >= 10 ? 2 : 1;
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
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_len) {
      best_start = i;
      best_len = end - i;
    }
    i = end;
  }
  char text[39];
  char* out = text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i > 0 && out[-1] != ':') *out++ = ':';
    out = WriteHexGroup(out, groups[i]);
  }
  return std::string(text, out);
}

std::string BytesAddressText(const std::string& raw) {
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
  char left[16];
  char right[16];
  WriteHex64(left, uuid.left());
  WriteHex64(right, uuid.right());
  out.resize(36);
  char* text = out.data();
  std::memcpy(text, left, 8);
  text[8] = '-';
  std::memcpy(text + 9, left + 8, 4);
  text[13] = '-';
  std::memcpy(text + 14, left + 12, 4);
  text[18] = '-';
  std::memcpy(text + 19, right, 4);
  text[23] = '-';
  std::memcpy(text + 24, right + 4, 12);
}

std::string IpToStr(const ids::IpAddressMsg* ip, std::source_location where) {
  if (ip == nullptr) {
    Log().Text(Level::Warn, "ip message is nil", where);
    return "";
  }
  if (ip->has_ipv4()) {
    const uint32_t v = ip->ipv4();
    char text[16];
    const uint8_t octets[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return std::string(text, WriteDotted(text, octets));
  }
  if (ip->has_ipv6()) return BytesAddressText(ip->ipv6());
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
