// cuRAND's descriptor: the names the loader searches for (stems of lib<stem>.so, in order)
// and the statuses of the stand-in libraries that pelmo_add_cuda_library
// (cmake/PelmoCudaLibrary.cmake) makes from its entry-point list.
#pragma once

#include <string_view>

#include "gpu/curand/sys/status.h"

namespace pelmo::gpu::curand::sys {

struct Library {
  static constexpr std::string_view kSearchNames[] = {"curand"};

  using Status = curandStatus_t;
  // What a stub answers for an entry point the library does not implement.
  // cuRAND has no "not supported" status; its internal-error status is the one that makes no
  // claim about the caller's input.
  static constexpr Status kNotSupported = CURAND_STATUS_INTERNAL_ERROR;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = CURAND_STATUS_ALLOCATION_FAILED;
  static constexpr Status kInternalError = CURAND_STATUS_INTERNAL_ERROR;
};

}  // namespace pelmo::gpu::curand::sys
