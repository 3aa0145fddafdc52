#pragma once

// What refuses a JSON text from outside before it is parsed: how deep it nests, found without
// parsing it, and NUL bytes. Our JSON library builds values without recursion but writes them
// recursively (dump), so answers from outside are refused above a small depth before anything may
// write them; and it takes a NUL byte for the end of its input.

#include <cstddef>
#include <string_view>

namespace ids {

// Answers from the services we call nest a few levels; anything far deeper is hostile or broken.
inline constexpr size_t kMaxJsonDepth = 64;

// True when arrays and objects in `text` nest deeper than `max_depth` (a top-level array is depth
// 1). Brackets inside strings, escaped quotes included, do not count. The text is not checked for
// being JSON otherwise.
bool JsonNestsDeeper(std::string_view text, size_t max_depth = kMaxJsonDepth);

// True when `text` holds a NUL byte. No JSON text does (a string carries it as \u0000), but our
// JSON library stops reading at one: "[]" followed by a NUL and anything at all would read as [].
bool JsonHoldsNul(std::string_view text);

}  // namespace ids
