// Texts of cuBLAS statuses, shared by the simulated cuBLAS and cuBLASLt (one status type).
#pragma once

#include "core/status_texts.h"
#include "gpu/cublas/sys/status.h"

namespace pelmo::simdev::blas {

// Descriptions in this simulation's own words.
inline constexpr StatusTexts<gpu::cublas::sys::cublasStatus_t>::Named kStatusDescriptions[] = {
    {gpu::cublas::sys::CUBLAS_STATUS_SUCCESS, "the operation completed successfully"},
    {gpu::cublas::sys::CUBLAS_STATUS_NOT_INITIALIZED, "the library handle is not initialized"},
    {gpu::cublas::sys::CUBLAS_STATUS_ALLOC_FAILED, "a resource allocation failed"},
    {gpu::cublas::sys::CUBLAS_STATUS_INVALID_VALUE, "an invalid value was passed"},
    {gpu::cublas::sys::CUBLAS_STATUS_ARCH_MISMATCH, "the device does not support the operation"},
    {gpu::cublas::sys::CUBLAS_STATUS_MAPPING_ERROR, "access to device memory failed"},
    {gpu::cublas::sys::CUBLAS_STATUS_EXECUTION_FAILED, "the device function failed to execute"},
    {gpu::cublas::sys::CUBLAS_STATUS_INTERNAL_ERROR, "an internal operation failed"},
    {gpu::cublas::sys::CUBLAS_STATUS_NOT_SUPPORTED, "the operation is not supported"},
    {gpu::cublas::sys::CUBLAS_STATUS_LICENSE_ERROR, "the license check failed"},
};

// The names and descriptions of every status of the list.
inline const StatusTexts<gpu::cublas::sys::cublasStatus_t>& status_texts() {
  using namespace gpu::cublas::sys;
  static const auto* table = new StatusTexts<cublasStatus_t>(
      {
#define PELMO_STATUS(name, value) {name, #name},
#include "gpu/cublas/sys/status.inc"
#undef PELMO_STATUS
      },
      kStatusDescriptions, nullptr, "CUBLAS_STATUS_UNKNOWN", "unknown status");
  return *table;
}

}  // namespace pelmo::simdev::blas
