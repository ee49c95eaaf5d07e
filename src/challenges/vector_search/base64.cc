/*
 * Converts between bytes and Base64 text one 24-bit group at a time: three bytes, packed high byte
 * first, are cut into four 6-bit values, and the decoder reverses this. Both directions rest on
 * one alphabet, which the encoder indexes directly and the decoder reads through an inverse table
 * built at compile time.
 */
#include "challenges/vector_search/base64.h"

#include <array>

namespace pelmo::challenges::vector_search {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Bytes outside the alphabet, '=' included, map to kInvalid, which cannot clash with a real value
// because those stop at 63.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // The missing bytes count as zero: a lone 0x4D gives v = 0x4D0000, hence the values 19 and 16
    // and the text "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts at most two '='; a third, as in "A===", reaches the table lookup and is refused there.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t pad_here = last ? padding : 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t d = 0;
      if (j < 4 - pad_here) {
        d = kDecodeTable[static_cast<unsigned char>(text[i + j])];
        if (d == kInvalid) return std::nullopt;
      }
      v = (v << 6) | d;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad_here == 2) {
      // "TR==" gives v = 0x4D1000; the stray bit would be lost in the output byte, so the text is
      // refused.
      if ((v & 0xFFFF) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad_here == 1) {
      if ((v & 0xFF) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace pelmo::challenges::vector_search
