// The error of the challenge's text forms.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>

namespace pelmo::challenges::vector_search {

// A refused text form. `message` says what was wrong; for a value of the wrong kind it names what
// was expected ("invalid type: number 5, expected a string of the form 'key=value,key=value'").
struct DecodeError {
  std::string message;  ///< what was wrong

  /// Equal when the messages are.
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

/// The error's message.
inline const std::string& to_string(const DecodeError& e) { return e.message; }
/// Writes the error's message.
inline std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.message; }

// "invalid type: <what the value is>, expected <expectation>".
[[nodiscard]] DecodeError invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace pelmo::challenges::vector_search
