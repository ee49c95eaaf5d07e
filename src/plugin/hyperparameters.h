// The reader of the solver hyperparameters: one JSON text whose top-level value is an object.
//
// The rules are those of RFC 8259 with three tightenings: the top-level value must be an object,
// only space, tab, line feed and carriage return count as whitespace (no byte-order mark), and
// containers nest at most `kMaxNesting` levels deep, the top-level object being level 1. Members
// go into a map ordered by key bytes; a repeated key replaces the earlier value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace pelmo::plugin {

/// A solver's hyperparameters: the top-level JSON object, by key.
using HyperparameterMap = nlohmann::json::object_t;

/// The deepest nesting of arrays and objects a text may have; deeper texts are refused.
inline constexpr std::size_t kMaxNesting = 127;

// Why a text was refused; `message` names the reason with its line and column (both 1-based).
struct HyperparameterError {
  std::string message;  ///< the reason, with line and column
};

/// Parses a JSON text whose top-level value is an object; anything else, invalid JSON and too
/// deep nesting are refused with the position of the fault.
[[nodiscard]] std::expected<HyperparameterMap, HyperparameterError> parse_hyperparameters(
    std::span<const std::uint8_t> text);

}  // namespace pelmo::plugin
