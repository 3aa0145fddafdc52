/*
 * Encodes bytes as Base64 at the end of a string, three bytes to four digits, with a separate step
 * for one or two bytes left over.
 */
#include "common/text/base64.h"

namespace ids {
namespace {

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (n + 2) / 3 * 4);
  // Taken after the resize, which may move the buffer.
  char* dest = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *dest++ = kBase64Digits[v >> 18];
    *dest++ = kBase64Digits[(v >> 12) & 0x3F];
    *dest++ = kBase64Digits[(v >> 6) & 0x3F];
    *dest++ = kBase64Digits[v & 0x3F];
  }
  if (const size_t rest = n - i; rest > 0) {
    // One byte left gives two digits and "==", two bytes give three digits and "=".
    const uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0U);
    *dest++ = kBase64Digits[v >> 18];
    *dest++ = kBase64Digits[(v >> 12) & 0x3F];
    *dest++ = rest == 2 ? kBase64Digits[(v >> 6) & 0x3F] : '=';
    *dest = '=';
  }
}

}  // namespace ids
