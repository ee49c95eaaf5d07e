/*
 * Builds the printed forms of status errors and handles text that may not be valid UTF-8.
 * `utf8_step` judges one sequence at a time, and the quoting, checking and replacing functions
 * advance by the length it returns. That length is at least 1, so their loops end. Both status
 * forms start from `open_status_form`, which leaves the parenthesis for them to close.
 */
#include "gpu/common/text.h"

#include <cstddef>
#include <cstdint>

namespace pelmo::gpu::common {
namespace {

// Result of judging one position, telling the caller how far to advance in either case.
struct Utf8Step {
  bool well_formed;
  // Bytes of the sequence when well formed; otherwise bytes of the maximal ill-formed subpart
  // (at least 1).
  std::size_t length;
};

// Classifies the UTF-8 sequence that starts at `text[pos]` (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
Utf8Step utf8_step(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {true, 1};
  // `need` counts the bytes after the lead. `low` and `high` narrow only the first of them; later
  // ones use the full range 0x80 to 0xbf.
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    // E0 A0 80 is U+0800, the first value that needs three bytes, so a smaller second byte would
    // be overlong. After ED, a second byte of A0 or more would encode a surrogate.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Stray continuation bytes, the overlong leads C0 and C1, and F5 and above are consumed one at
    // a time.
    return {false, 1};
  }
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    // Text that ends inside a sequence: a final E2 82 needs one more byte and returns length 2.
    if (pos + taken >= text.size()) return {false, taken};
    const std::uint8_t next = byte(taken);
    const std::uint8_t lo = taken == 1 ? low : 0x80;
    const std::uint8_t hi = taken == 1 ? high : 0xbf;
    // The offending byte is not counted, so it is judged again as a possible lead. In E2 41 only
    // E2 is ill-formed, and the `A` survives.
    if (next < lo || next > hi) return {false, taken};
  }
  return {true, taken};
}

void append_hex_escape(std::string& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

std::string open_status_form(std::string_view type_name, std::string_view status_name, int code) {
  std::string out;
  // Only a size estimate; a longer result still grows as needed.
  out.reserve(type_name.size() + status_name.size() + 48);
  out.append(type_name);
  out += '(';
  if (status_name.empty()) {
    out += std::to_string(code);
  } else {
    out.append(status_name);
  }
  return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = utf8_step(text, pos);
    if (!step.well_formed) {
      // Escapes byte by byte, so the original bytes stay visible: a cut-off E2 82 prints as
      // `\xe2\x82`.
      for (std::size_t i = 0; i < step.length; ++i) {
        append_hex_escape(out, static_cast<std::uint8_t>(text[pos + i]));
      }
    } else if (step.length > 1) {
      out.append(text.substr(pos, step.length));
    } else {
      const char c = text[pos];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          // Only bytes below 0x80 get here. Control characters without a short escape, and 0x7f,
          // print in hex, so 0x1b becomes `\x1b`.
          if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7f) {
            append_hex_escape(out, static_cast<std::uint8_t>(c));
          } else {
            out += c;
          }
      }
    }
    pos += step.length;
  }
  out += '"';
}

bool is_well_formed_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    if (!step.well_formed) return false;
    pos += step.length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = utf8_step(text, pos);
    if (step.well_formed) {
      out.append(text.substr(pos, step.length));
    } else {
      // The UTF-8 bytes of U+FFFD, written once per ill-formed subpart and not once per byte: E2
      // 82 41 becomes one replacement character followed by `A`.
      out += "\xef\xbf\xbd";
    }
    pos += step.length;
  }
  return out;
}

std::string named_status_form(std::string_view type_name, std::string_view status_name, int code) {
  std::string out = open_status_form(type_name, status_name, code);
  out += ')';
  return out;
}

std::string described_status_form(std::string_view type_name, std::string_view status_name,
                                  int code, std::string_view description) {
  std::string out = open_status_form(type_name, status_name, code);
  out += ", ";
  // Quoting escapes any '"' inside the description, so it cannot be mistaken for the closing one.
  append_quoted(out, description);
  out += ')';
  return out;
}

}  // namespace pelmo::gpu::common
