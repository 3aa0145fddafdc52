#pragma once

// Text forms of decoded identifiers and addresses, and indented JSON for debug lines. The UUID
// and address texts are lookup keys, cache keys and output fields, so one value always gives the
// same text.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

// Complete: nlohmann values convert from almost anything, so overload resolution must see it.
#include <google/protobuf/message.h>
#include <nlohmann/json_fwd.hpp>

#include "common/result/result.h"

namespace ids {
class IpAddressMsg;
class UuidMsg;
}  // namespace ids

namespace ids::utils {

// 36-character lower-case 8-4-4-4-12 form of `left` then `right`, each big-endian; an absent half
// counts as 0. A missing message is the error "uuid nil error".
Result<std::string> UuidToStr(const ids::UuidMsg* uuid);
// The same text written over `out`, reusing its storage: per-alert texts allocate nothing.
void WriteUuid(const ids::UuidMsg& uuid, std::string& out);
void WriteUuid(uint64_t left, uint64_t right, std::string& out);

// Dotted decimal from `ipv4` when present, else the text of the `ipv6` bytes: "<nil>" when empty,
// dotted decimal for 4 bytes and IPv4-mapped addresses, RFC 5952 for other 16 bytes, "?" and hex
// digits for other lengths. Empty text when neither field is present. A missing message logs a
// warning attributed to `where`, the caller.
std::string IpToStr(const ids::IpAddressMsg* ip,
                    std::source_location where = std::source_location::current());
// The same text from the fields' values, each absent as nullopt.
std::string IpText(std::optional<uint32_t> ipv4, std::optional<std::string_view> ipv6);
// Whether `text`, made by IpToStr, names an address: not empty, "<nil>" or "?" and hex digits,
// which are the texts of fields that hold none.
bool IsAddressText(std::string_view text);

// Indented JSON of a value for debug lines; on a writer error logs it and gives empty text.
std::string GetPrettyJsonStr(const nlohmann::json& value);
std::string GetPrettyJsonStr(const nlohmann::ordered_json& value);
// The debug view of a decoded message (see proto_view.h).
std::string GetPrettyJsonStr(const google::protobuf::Message& message);

}  // namespace ids::utils
