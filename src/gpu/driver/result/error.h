// The driver API's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/common/status_error.h"
#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::result {

// A driver status other than CUDA_SUCCESS. Prints as DriverError(NAME, "description"); the
// description comes from `cuGetErrorString`, so printing loads the driver library if needed
// (except for PELMO_ERROR_OUT_OF_FUEL, which the driver does not know).
class DriverError : public common::StatusError<DriverError, sys::CUresult> {
 public:
  static constexpr std::string_view kTypeName = "DriverError";  ///< the printed type name

  // Fatal for CUDA_SUCCESS.
  constexpr explicit DriverError(sys::CUresult status,
                                 std::source_location where = std::source_location::current())
      : StatusError(status, where) {}

  // The code's name ("PELMO_ERROR_OUT_OF_FUEL" without a driver call, else `cuGetErrorName`'s
  // text); a failing `cuGetErrorName` gives the status it returned.
  [[nodiscard]] std::expected<const char*, DriverError> error_name() const;
  // The code's description, the same way ("ran out of fuel", else `cuGetErrorString`'s text).
  [[nodiscard]] std::expected<const char*, DriverError> error_string() const;
};

/// The printed form: DriverError(NAME, "description").
[[nodiscard]] std::string to_string(const DriverError& error);

// Success for CUDA_SUCCESS, else the DriverError holding `status`.
[[nodiscard]] constexpr std::expected<void, DriverError> to_result(sys::CUresult status) {
  return common::check_status<DriverError>(status);
}

}  // namespace pelmo::gpu::driver::result
