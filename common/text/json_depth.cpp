/*
 * Screens JSON text in one pass with a counter instead of recursion, so deep nesting cannot
 * exhaust the stack here.
 */
#include "common/text/json_depth.h"

namespace ids {

bool JsonNestsDeeper(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Returns at the first bracket past the bound: with max_depth 1, "[[" ends at its second
        // character.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool JsonHoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace ids
