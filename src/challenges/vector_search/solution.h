// A solver's answer and its text form.
//
// Text form of a Solution: Base64 (standard alphabet, padded) of a zlib stream (RFC 1950, so the
// Adler-32 checksum catches corruption) whose decompressed bytes are the binary serialization of a
// SolutionData, all integers little-endian:
//
//   offset  size  field
//   0       4     format marker, the ASCII bytes "VSSD"
//   4       4     layout version, u32, currently 1
//   8       8     n, the number of indexes, u64
//   16      8·n   the indexes, u64 each, in query order
//
// The payload must be exactly 16 + 8·n bytes long and n at most kMaxIndexes.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "challenges/vector_search/decode_error.h"

namespace pelmo::challenges::vector_search {

// The record that the solution's binary serialization carries, field by field. As a JSON value it
// is a map with the field names as keys ({"indexes": [3, 1]}) or a sequence of the field values in
// field order ([[3, 1]]). A key may also be the field's number in decimal ("0" for indexes).
struct SolutionData {
  std::vector<std::uint64_t> indexes;  // field 0

  /// What from_json names as expected when it refuses a value.
  static constexpr std::string_view kExpected = "struct SolutionData";
  static constexpr std::uint8_t kFormatMarker[4] = {'V', 'S', 'S', 'D'};  ///< bytes 0..3
  static constexpr std::uint32_t kLayoutVersion = 1;                      ///< bytes 4..7
  /// The bytes before the indexes: marker, version and n.
  static constexpr std::size_t kHeaderBytes = 16;
  // Far above the largest instance that generation accepts (171 798 queries); it bounds what a
  // decoder may be made to allocate.
  static constexpr std::uint64_t kMaxIndexes = std::uint64_t{1} << 22;

  /// The binary serialization (the layout in the file's description).
  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;
  /// Decodes a binary serialization; a wrong marker, version or length, or more than kMaxIndexes
  /// indexes, is a DecodeError.
  [[nodiscard]] static std::expected<SolutionData, DecodeError> from_bytes(
      std::span<const std::uint8_t> bytes);

  /// The map form, {"indexes": [...]}.
  [[nodiscard]] nlohmann::json to_json() const;
  /// Reads the map or the sequence form; anything else is a DecodeError.
  [[nodiscard]] static std::expected<SolutionData, DecodeError> from_json(
      const nlohmann::json& value);

  /// Field by field.
  friend bool operator==(const SolutionData&, const SolutionData&) = default;
};

/// A solver's answer: one database index per query. Its text form is described in the file.
struct Solution {
  std::vector<std::uint64_t> indexes;  // entry q names the database vector chosen for query q

  /// What from_json names as expected when it refuses a value.
  static constexpr std::string_view kExpected =
      "a Base64-encoded, compressed, binary-serialized Solution";

  /// The solution the record carries.
  [[nodiscard]] static Solution from_data(SolutionData data) { return {std::move(data.indexes)}; }
  /// The record this solution serializes as.
  [[nodiscard]] SolutionData to_data() const { return {indexes}; }

  /// The text form: Base64 of the zlib-compressed binary serialization.
  [[nodiscard]] std::string to_text() const;
  /// Decodes the text form; bad Base64, a corrupt or oversized zlib stream, or a bad payload is a
  /// DecodeError.
  [[nodiscard]] static std::expected<Solution, DecodeError> parse(std::string_view text);

  /// The text form, as a JSON string.
  [[nodiscard]] nlohmann::json to_json() const;
  // Only a string is accepted; anything else is refused with kExpected.
  [[nodiscard]] static std::expected<Solution, DecodeError> from_json(const nlohmann::json& value);

  /// Index by index.
  friend bool operator==(const Solution&, const Solution&) = default;
};

}  // namespace pelmo::challenges::vector_search
