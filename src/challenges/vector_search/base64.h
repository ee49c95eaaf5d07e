// Base64 with the standard alphabet and padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::challenges::vector_search {

/// Base64 of `bytes`, standard alphabet, padded with '='.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes the canonical form only: length a multiple of 4, alphabet characters, '=' only as the
// last one or two characters, and zero bits in the unused low bits of the last character. Anything
// else (whitespace included) gives nothing, so each byte string has exactly one accepted text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pelmo::challenges::vector_search
