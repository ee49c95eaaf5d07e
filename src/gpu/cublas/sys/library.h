// cuBLAS's descriptor: the names the loader searches for (stems of lib<stem>.so, in order)
// and the statuses of the stand-in libraries that pelmo_add_cuda_library
// (cmake/PelmoCudaLibrary.cmake) makes from its entry-point list.
#pragma once

#include <string_view>

#include "gpu/cublas/sys/status.h"

namespace pelmo::gpu::cublas::sys {

struct Library {
  static constexpr std::string_view kSearchNames[] = {"cublas"};

  using Status = cublasStatus_t;
  // What a stub answers for an entry point the library does not implement.
  static constexpr Status kNotSupported = CUBLAS_STATUS_NOT_SUPPORTED;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = CUBLAS_STATUS_ALLOC_FAILED;
  static constexpr Status kInternalError = CUBLAS_STATUS_INTERNAL_ERROR;
};

}  // namespace pelmo::gpu::cublas::sys
