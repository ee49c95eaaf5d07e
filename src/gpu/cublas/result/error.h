// cuBLAS's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/driver/result/status_error.h"

namespace pelmo::gpu::cublas::result {

// A cuBLAS status other than CUBLAS_STATUS_SUCCESS. Prints as CublasError(NAME), NAME being the
// status's name or, for a status missing from the table, its number.
class CublasError : public driver::result::detail::StatusError<CublasError, sys::cublasStatus_t> {
 public:
  static constexpr std::string_view kTypeName = "CublasError";

  // Fatal for CUBLAS_STATUS_SUCCESS.
  constexpr explicit CublasError(sys::cublasStatus_t status,
                                 std::source_location where = std::source_location::current())
      : StatusError(status, where) {}
};

[[nodiscard]] std::string to_string(const CublasError& error);

// Success for CUBLAS_STATUS_SUCCESS, else the CublasError holding `status`.
[[nodiscard]] constexpr std::expected<void, CublasError> to_result(sys::cublasStatus_t status) {
  return driver::result::detail::check_status<CublasError>(status);
}

}  // namespace pelmo::gpu::cublas::result
