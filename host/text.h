// Text from outside (option values, a plug-in's error messages) made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::host {

// `text` with every control character (below 0x20, and 0x7f) and every byte that is not part of a
// valid UTF-8 sequence written as \xNN, and the common controls as \t, \r, \n; a backslash stays as
// it is. What a terminal shows of the result is what the text holds, and nothing it holds can move
// the cursor, clear the screen or start a new line.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace pelmo::host
