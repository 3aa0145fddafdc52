#pragma once

// How deep a JSON text nests, found without parsing it. Our JSON library builds values without
// recursion but writes them recursively (dump), so answers from outside are refused above a small
// depth before anything may write them.

#include <cstddef>
#include <string_view>

namespace ids {

// Answers from the services we call nest a few levels; anything far deeper is hostile or broken.
inline constexpr size_t kMaxJsonDepth = 64;

// True when arrays and objects in `text` nest deeper than `max_depth` (a top-level array is depth
// 1). Brackets inside strings, escaped quotes included, do not count. The text is not checked for
// being JSON otherwise.
bool JsonNestsDeeper(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace ids
