// NVRTC's descriptor: the names the loader searches for (stems of lib<stem>.so, in order)
// and the statuses of the stand-in libraries that pelmo_add_cuda_library
// (cmake/PelmoCudaLibrary.cmake) makes from its entry-point list.
#pragma once

#include <string_view>

#include "gpu/nvrtc/sys/status.h"

namespace pelmo::gpu::nvrtc::sys {

struct Library {
  static constexpr std::string_view kSearchNames[] = {"nvrtc"};

  using Status = nvrtcResult;
  // What a stub answers for an entry point the library does not implement.
  // NVRTC has no "not supported" status; its internal-error status is the one that makes no
  // claim about the caller's input.
  static constexpr Status kNotSupported = NVRTC_ERROR_INTERNAL_ERROR;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = NVRTC_ERROR_OUT_OF_MEMORY;
  static constexpr Status kInternalError = NVRTC_ERROR_INTERNAL_ERROR;
};

}  // namespace pelmo::gpu::nvrtc::sys
