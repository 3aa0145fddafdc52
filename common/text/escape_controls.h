#pragma once

// Outside text made safe for a log line: no control character or stray byte in it can end the
// line, forge another one or drive the terminal. Line feed, tab and carriage return become \n, \t
// and \r; the other C0 controls and DEL \xNN; the C1 controls (U+0080 to U+009F) \u00NN; each byte
// that begins no well-formed UTF-8 sequence \xNN. Everything else stays as it is, backslashes and
// printable UTF-8 included, so that text without control characters reads the same.

#include <string>
#include <string_view>

namespace ids {

// Whether AppendControlsEscaped would change `text`.
bool HasControls(std::string_view text);

void AppendControlsEscaped(std::string& out, std::string_view text);

}  // namespace ids
