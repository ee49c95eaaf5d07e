// The CUDA runtime's descriptor: the names the loader searches for (stems of lib<stem>.so, in order)
// and the statuses of the stand-in libraries that pelmo_add_cuda_library
// (cmake/PelmoCudaLibrary.cmake) makes from its entry-point list.
#pragma once

#include <string_view>

#include "gpu/runtime/sys/status.h"

namespace pelmo::gpu::runtime::sys {

struct Library {
  static constexpr std::string_view kSearchNames[] = {"cudart"};

  using Status = cudaError_t;
  // What a stub answers for an entry point the library does not implement.
  static constexpr Status kNotSupported = cudaErrorNotSupported;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = cudaErrorMemoryAllocation;
  static constexpr Status kInternalError = cudaErrorUnknown;
};

}  // namespace pelmo::gpu::runtime::sys
