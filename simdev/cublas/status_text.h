// Texts of cuBLAS statuses, shared by the simulated cuBLAS and cuBLASLt (one status type).
#pragma once

#include <string_view>

#include "gpu/cublas/sys/status.h"

namespace pelmo::simdev::blas {

// The enumerator's name ("CUBLAS_STATUS_UNKNOWN" for a value outside the table).
inline const char* status_name_text(gpu::cublas::sys::cublasStatus_t status) {
  std::string_view name = gpu::cublas::sys::status_name(status);
  // The names come from string literals, so they are zero-terminated.
  return name.empty() ? "CUBLAS_STATUS_UNKNOWN" : name.data();
}

// A description in this simulation's own words.
inline const char* status_description(gpu::cublas::sys::cublasStatus_t status) {
  using namespace gpu::cublas::sys;
  switch (status) {
    case CUBLAS_STATUS_SUCCESS:
      return "the operation completed successfully";
    case CUBLAS_STATUS_NOT_INITIALIZED:
      return "the library handle is not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED:
      return "a resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE:
      return "an invalid value was passed";
    case CUBLAS_STATUS_ARCH_MISMATCH:
      return "the device does not support the operation";
    case CUBLAS_STATUS_MAPPING_ERROR:
      return "access to device memory failed";
    case CUBLAS_STATUS_EXECUTION_FAILED:
      return "the device function failed to execute";
    case CUBLAS_STATUS_INTERNAL_ERROR:
      return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED:
      return "the operation is not supported";
    case CUBLAS_STATUS_LICENSE_ERROR:
      return "the license check failed";
  }
  return "unknown status";
}

}  // namespace pelmo::simdev::blas
