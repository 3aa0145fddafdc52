// Rendering of identifiers and addresses (UuidToStr, IpToStr) from messages built out of the
// input, wrong address lengths included, and the JSON writer: string escaping, numbers and whole
// trees. Every text must read back to what was written.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_types.pb.h"
#include "fuzz/fuzz_util.h"
#include "internal/utils/json_writer.h"
#include "internal/utils/render.h"

namespace {

using nlohmann::json;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void CheckUuid(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    FUZZ_CHECK(!ids::utils::UuidToStr(nullptr).ok(), "a missing identifier rendered");
    return;
  }
  ids::UuidMsg msg;
  if (in.ConsumeBool()) msg.set_left(in.ConsumeIntegral<uint64_t>());
  if (in.ConsumeBool()) msg.set_right(in.ConsumeIntegral<uint64_t>());
  const ids::Result<std::string> text = ids::utils::UuidToStr(&msg);
  FUZZ_CHECK(text.ok(), "a present identifier did not render");
  FUZZ_CHECK(text->size() == 36, *text);
  std::string hex;
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      FUZZ_CHECK(c == '-', *text);
    } else {
      FUZZ_CHECK(IsLowerHex(c), *text);
      hex += c;
    }
  }
  uint64_t left = 0, right = 0;
  std::from_chars(hex.data(), hex.data() + 16, left, 16);
  std::from_chars(hex.data() + 16, hex.data() + 32, right, 16);
  FUZZ_CHECK(left == msg.left() && right == msg.right(), *text);
}

// RFC 5952 section 4.2: "::" stands for the first longest run of two or more zero groups, and no
// other run of zero groups is as long.
void CheckIpv6Compression(const std::string& text) {
  const size_t gap = text.find("::");
  FUZZ_CHECK(gap == std::string::npos || text.find("::", gap + 1) == std::string::npos, text);
  int groups = 0, run = 0, longest_before = 0, longest_after = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') continue;
    // The group ending at i, if any.
    size_t start = i;
    while (start > 0 && text[start - 1] != ':') --start;
    if (start == i) continue;
    ++groups;
    const std::string_view group(text.data() + start, i - start);
    FUZZ_CHECK(group.size() == 1 || group[0] != '0', text);
    // A zero group next to the "::" belongs in it.
    FUZZ_CHECK(gap == std::string::npos || group != "0" || (i != gap && start != gap + 2), text);
    run = group == "0" ? run + 1 : 0;
    if (gap != std::string::npos && start > gap) {
      longest_after = std::max(longest_after, run);
    } else {
      longest_before = std::max(longest_before, run);
    }
  }
  if (gap == std::string::npos) {
    FUZZ_CHECK(groups == 8 && longest_before < 2, text);
  } else {
    const int compressed = 8 - groups;
    FUZZ_CHECK(compressed >= 2, text);
    FUZZ_CHECK(longest_before < compressed && longest_after <= compressed, text);
  }
}

void CheckIp(FuzzedDataProvider& in) {
  ids::IpAddressMsg msg;
  if (in.ConsumeBool()) msg.set_ipv4(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool())
    msg.set_ipv6(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 20)));
  const std::string text = ids::utils::IpToStr(&msg);
  if (msg.has_ipv4()) {
    in_addr addr{};
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), &addr) == 1, text);
    FUZZ_CHECK(ntohl(addr.s_addr) == msg.ipv4(), text);
    return;
  }
  if (!msg.has_ipv6()) {
    FUZZ_CHECK(text.empty(), text);
    return;
  }
  const std::string& raw = msg.ipv6();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (raw.empty()) {
    FUZZ_CHECK(text == "<nil>", text);
  } else if (raw.size() == 4 || (raw.size() == 16 && std::memcmp(raw.data(), kMapped, 12) == 0)) {
    in_addr addr{};
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), &addr) == 1, text);
    FUZZ_CHECK(std::memcmp(&addr, raw.data() + raw.size() - 4, 4) == 0, text);
  } else if (raw.size() == 16) {
    in6_addr addr{};
    FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), &addr) == 1, text);
    FUZZ_CHECK(std::memcmp(&addr, raw.data(), 16) == 0, text);
    CheckIpv6Compression(text);
  } else {
    FUZZ_CHECK(text.size() == 1 + 2 * raw.size() && text[0] == '?', text);
    for (size_t i = 1; i < text.size(); ++i) FUZZ_CHECK(IsLowerHex(text[i]), text);
  }
}

// Shortest text that reads back to the same value; NaN and infinities are refused.
template <class F>
void CheckFloating(F value) {
  std::string out;
  ids::utils::JsonWriter writer(out);
  if constexpr (sizeof(F) == sizeof(double)) {
    writer.Double(value);
  } else {
    writer.Float(value);
  }
  if (!std::isfinite(value)) {
    FUZZ_CHECK(!writer.status().ok(), out);
    return;
  }
  FUZZ_CHECK(writer.status().ok(), out);
  FUZZ_CHECK(json::accept(out), out);
  F back = 0;
  const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
  FUZZ_CHECK(ec == std::errc() && end == out.data() + out.size(), out);
  FUZZ_CHECK(back == value, out);
}

// Quoted, escaped text: valid JSON and UTF-8, HTML-safe, and it reads back to the input with each
// byte that is not part of well-formed UTF-8 as U+FFFD.
void CheckString(std::string_view text) {
  std::string out;
  ids::utils::AppendJsonString(out, text);
  FUZZ_CHECK(ids::fuzz::ValidUtf8(out), out);
  for (char c : out) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&', out);
  }
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos, out);
  const json back = json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(back.is_string(), out);
  FUZZ_CHECK(back.get_ref<const std::string&>() == ids::fuzz::ReplaceInvalidUtf8(text), out);
}

// A tree read from the input, written compact and indented, reads back equal.
template <class Json>
void CheckTree(std::string_view text) {
  const Json tree = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return;
  for (auto style : {ids::utils::JsonStyle::kCompact, ids::utils::JsonStyle::kIndented}) {
    const ids::Result<std::string> out = ids::utils::MarshalJson(tree, style);
    if (!out.ok()) continue;  // NaN or an infinity from an out-of-range number
    const Json back = Json::parse(*out, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!back.is_discarded(), *out);
    FUZZ_CHECK(back == tree, *out);
  }
  static_cast<void>(ids::utils::GetPrettyJsonStr(tree));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  FuzzedDataProvider in(data, size);
  CheckUuid(in);
  CheckIp(in);
  CheckFloating(std::bit_cast<double>(in.ConsumeIntegral<uint64_t>()));
  CheckFloating(std::bit_cast<float>(in.ConsumeIntegral<uint32_t>()));
  const std::string text = in.ConsumeRemainingBytesAsString();
  CheckString(text);
  CheckTree<nlohmann::json>(text);
  CheckTree<nlohmann::ordered_json>(text);
  return 0;
}
