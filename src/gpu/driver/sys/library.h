// The CUDA driver's descriptor: the names the loader searches for (stems of lib<stem>.so, in order)
// and the statuses of the stand-in libraries that pelmo_add_cuda_library
// (cmake/PelmoCudaLibrary.cmake) makes from its entry-point list.
#pragma once

#include <string_view>

#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::sys {

struct Library {
  static constexpr std::string_view kSearchNames[] = {"cuda", "nvcuda"};

  using Status = CUresult;
  // What a stub answers for an entry point the library does not implement.
  static constexpr Status kNotSupported = CUDA_ERROR_NOT_SUPPORTED;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = CUDA_ERROR_OUT_OF_MEMORY;
  static constexpr Status kInternalError = CUDA_ERROR_UNKNOWN;
};

}  // namespace pelmo::gpu::driver::sys
