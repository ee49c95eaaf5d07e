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
  std::string message;
  std::optional<gpu::driver::result::DriverError> driver;

  [[nodiscard]] static ChallengeError from_driver(const gpu::driver::result::DriverError& error);
  [[nodiscard]] static ChallengeError with_message(std::string message) {
    return ChallengeError{std::move(message), std::nullopt};
  }
};

inline const std::string& to_string(const ChallengeError& e) { return e.message; }
inline std::ostream& operator<<(std::ostream& os, const ChallengeError& e) {
  return os << e.message;
}

}  // namespace pelmo::challenges::vector_search
