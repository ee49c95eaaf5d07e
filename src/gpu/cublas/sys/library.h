// cuBLAS's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
#pragma once

#include "gpu/cublas/sys/status.h"
#include "gpu/loader/library_descriptor.h"

namespace pelmo::gpu::cublas::sys {

struct Library
    : loader::LibraryStatuses<cublasStatus_t, CUBLAS_STATUS_NOT_SUPPORTED,
                              CUBLAS_STATUS_ALLOC_FAILED, CUBLAS_STATUS_INTERNAL_ERROR> {
  static constexpr std::string_view kSearchNames[] = {"cublas"};
};

}  // namespace pelmo::gpu::cublas::sys
