#pragma once

// Standard Base64 (RFC 4648, "+" and "/", with padding), as JSON bytes and role claims carry it.

#include <cstdint>
#include <span>
#include <string>

namespace ids {

// Appends the Base64 text of `bytes` to `out`.
void AppendBase64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace ids
