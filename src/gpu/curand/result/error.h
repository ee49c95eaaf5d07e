// cuRAND's error value and status conversion.
#pragma once

#include <expected>
#include <string_view>

#include "gpu/curand/sys/status.h"
#include "gpu/curand/sys/types.h"
#include "gpu/common/status_error.h"

namespace pelmo::gpu::curand::result {

/// What LibraryError needs to know of cuRAND's statuses.
struct CurandErrorTraits {
  /// The library's status type.
  using Status = sys::curandStatus_t;
  static constexpr std::string_view kTypeName = "CurandError";  ///< the printed type name
  /// The status's name, empty for one missing from the table.
  static constexpr std::string_view status_name(Status status) { return sys::status_name(status); }
};

// A cuRAND status other than CURAND_STATUS_SUCCESS. Prints as CurandError(NAME), NAME being the
// status's name or, for a status missing from the table, its number.
using CurandError = common::LibraryError<CurandErrorTraits>;
using common::to_string;

// Success for CURAND_STATUS_SUCCESS, else the CurandError holding `status`.
[[nodiscard]] constexpr std::expected<void, CurandError> to_result(sys::curandStatus_t status) {
  return common::check_status<CurandError>(status);
}

}  // namespace pelmo::gpu::curand::result
