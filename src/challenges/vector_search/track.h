// The size parameter of a vector-search instance and its text form.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "challenges/vector_search/decode_error.h"

namespace pelmo::challenges::vector_search {

/// The settings an instance is generated for: its number of queries.
struct Track {
  std::uint32_t num_queries = 0;  ///< the instance's query vectors

  // The expectation named when a track is given as anything but a text value.
  static constexpr std::string_view kExpected = "a string of the form 'key=value,key=value'";

  // Parses "num_queries=10". Pairs are separated by ',', key and value by '='; no spaces, no
  // empty pairs, no unknown or repeated keys; the value is a decimal u32 without sign or leading
  // zeros, so that each track has exactly one text.
  [[nodiscard]] static std::expected<Track, DecodeError> parse(std::string_view text);
  // Decodes a JSON value: only a string is accepted, and its text must parse.
  [[nodiscard]] static std::expected<Track, DecodeError> from_json(const nlohmann::json& value);

  // The canonical text: "num_queries=<decimal>", which `parse` reads back.
  [[nodiscard]] std::string to_text() const;
  /// The canonical text, as a JSON string.
  [[nodiscard]] nlohmann::json to_json() const;

  /// Setting by setting.
  friend bool operator==(const Track&, const Track&) = default;
};

}  // namespace pelmo::challenges::vector_search
