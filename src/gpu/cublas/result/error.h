// cuBLAS's error value and status conversion.
#pragma once

#include <expected>
#include <string_view>

#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/common/status_error.h"

namespace pelmo::gpu::cublas::result {
namespace detail {

// cuBLAS and cuBLASLt report the same status type, yet each library has an error type of its own:
// the traits of both are this template, told apart by a tag of their library.
template <class LibraryTag>
struct CublasErrorTraits {
  using Status = sys::cublasStatus_t;
  static constexpr std::string_view kTypeName = "CublasError";
  static constexpr std::string_view status_name(Status status) { return sys::status_name(status); }
};

}  // namespace detail

struct CublasLibraryTag;
// A cuBLAS status other than CUBLAS_STATUS_SUCCESS. Prints as CublasError(NAME), NAME being the
// status's name or, for a status missing from the table, its number.
using CublasError =
    common::LibraryError<detail::CublasErrorTraits<CublasLibraryTag>>;
using common::to_string;

// Success for CUBLAS_STATUS_SUCCESS, else the CublasError holding `status`.
[[nodiscard]] constexpr std::expected<void, CublasError> to_result(sys::cublasStatus_t status) {
  return common::check_status<CublasError>(status);
}

}  // namespace pelmo::gpu::cublas::result
