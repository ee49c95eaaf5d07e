// The error value of instance generation and solution evaluation.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "gpu/driver/result/error.h"

namespace pelmo::challenges::vector_search {

// `message` is the whole printed form: the printed DriverError for a failure of the driver (which
// `driver` then also holds), the operation's own text otherwise ("Invalid index in solution").
// A plug-in turns it into its error value with abi::Error{error.message}.
struct ChallengeError {
  std::string message;                                     ///< the whole printed form
  std::optional<gpu::driver::result::DriverError> driver;  ///< the driver's error, if it failed

  /// The error of a failed driver operation: the printed `error`, and `error` itself.
  [[nodiscard]] static ChallengeError from_driver(const gpu::driver::result::DriverError& error);
  /// An error of the operation's own, with no driver error.
  [[nodiscard]] static ChallengeError with_message(std::string message) {
    return ChallengeError{std::move(message), std::nullopt};
  }
};

/// The error's message.
inline const std::string& to_string(const ChallengeError& e) { return e.message; }
/// Writes the error's message.
inline std::ostream& operator<<(std::ostream& os, const ChallengeError& e) {
  return os << e.message;
}

}  // namespace pelmo::challenges::vector_search
