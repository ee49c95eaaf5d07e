// cuBLASLt's error value (a type of its own, distinct from cuBLAS's) and status conversion.
#pragma once

#include <expected>

#include "gpu/cublas/result/error.h"
#include "gpu/cublaslt/sys/status.h"
#include "gpu/cublaslt/sys/types.h"

namespace pelmo::gpu::cublaslt::result {

struct CublasLtLibraryTag;
// A cuBLAS status reported by cuBLASLt, other than CUBLAS_STATUS_SUCCESS. Prints as
// CublasError(NAME), like cuBLAS's error, but is not convertible to or from it.
using CublasError = common::LibraryError<
    cublas::result::detail::CublasErrorTraits<CublasLtLibraryTag>>;
using common::to_string;

// Success for CUBLAS_STATUS_SUCCESS, else the CublasError holding `status`.
[[nodiscard]] constexpr std::expected<void, CublasError> to_result(sys::cublasStatus_t status) {
  return common::check_status<CublasError>(status);
}

}  // namespace pelmo::gpu::cublaslt::result
