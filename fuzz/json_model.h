#pragma once

// What the harnesses' models of JSON answers share. The models read answers with nlohmann::json,
// whose parser and destructor do not recurse, and never write them back (writing recurses).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ids::fuzz {

// The JSON value of `text` when it is JSON whose arrays and objects nest no deeper than
// `max_depth` in the text (a top-level array is depth 1; a member that a later one of the same
// name replaces counts too).
template <class Json = nlohmann::json>
std::optional<Json> ParseWithin(std::string_view text, size_t max_depth) {
  // nlohmann::json stops reading at a NUL byte, which no JSON text holds.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  size_t deepest = 0;
  Json value = Json::parse(
      text,
      [&deepest](int depth, typename Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start ||
            event == Json::parse_event_t::array_start) {
          deepest = std::max(deepest, static_cast<size_t>(depth) + 1);
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (value.is_discarded() || deepest > max_depth) return std::nullopt;
  return value;
}

}  // namespace ids::fuzz
