// cuBLASLt's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
#pragma once

#include "gpu/cublaslt/sys/status.h"
#include "gpu/loader/library_descriptor.h"

namespace pelmo::gpu::cublaslt::sys {

struct Library
    : loader::LibraryStatuses<cublasStatus_t, CUBLAS_STATUS_NOT_SUPPORTED,
                              CUBLAS_STATUS_ALLOC_FAILED, CUBLAS_STATUS_INTERNAL_ERROR> {
  static constexpr std::string_view kSearchNames[] = {"cublasLt"};
};

}  // namespace pelmo::gpu::cublaslt::sys
