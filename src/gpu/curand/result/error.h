// cuRAND's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/curand/sys/status.h"
#include "gpu/curand/sys/types.h"
#include "gpu/driver/result/status_error.h"

namespace pelmo::gpu::curand::result {

// A cuRAND status other than CURAND_STATUS_SUCCESS. Prints as CurandError(NAME), NAME being the
// status's name or, for a status missing from the table, its number.
class CurandError : public driver::result::detail::StatusError<CurandError, sys::curandStatus_t> {
 public:
  static constexpr std::string_view kTypeName = "CurandError";

  // Fatal for CURAND_STATUS_SUCCESS.
  constexpr explicit CurandError(sys::curandStatus_t status,
                                 std::source_location where = std::source_location::current())
      : StatusError(status, where) {}
};

[[nodiscard]] std::string to_string(const CurandError& error);

// Success for CURAND_STATUS_SUCCESS, else the CurandError holding `status`.
[[nodiscard]] constexpr std::expected<void, CurandError> to_result(sys::curandStatus_t status) {
  return driver::result::detail::check_status<CurandError>(status);
}

}  // namespace pelmo::gpu::curand::result
