// Text helpers shared by the result layers of every library: printed forms of error values and
// the byte-level cleaning of texts that come back from a library.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::gpu::common {

// Appends `text` enclosed in double-quote characters. Inside the quotes, `"` and `\` are
// backslash-escaped, tab, line feed and carriage return print as \t, \n and \r, every other
// control byte (0x00-0x1f, 0x7f) and every byte that is not part of a well-formed UTF-8 sequence
// prints as \xHH (two lowercase hex digits); well-formed UTF-8 is copied unchanged.
void append_quoted(std::string& out, std::string_view text);

// `text` with every ill-formed UTF-8 subsequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the usual lossy decoding).
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

// Whether `text` is well-formed UTF-8 throughout.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text);

// "Type(NAME)", NAME being the name from the status table, or the decimal code where the table
// has none.
[[nodiscard]] std::string named_status_form(std::string_view type_name,
                                            std::string_view status_name, int code);

// "Type(NAME, "description")", the description quoted by `append_quoted`.
[[nodiscard]] std::string described_status_form(std::string_view type_name,
                                                std::string_view status_name, int code,
                                                std::string_view description);

}  // namespace pelmo::gpu::common
