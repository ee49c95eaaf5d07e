// The CUDA driver's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
#pragma once

#include "gpu/driver/sys/status.h"
#include "gpu/loader/library_descriptor.h"

namespace pelmo::gpu::driver::sys {

struct Library
    : loader::LibraryStatuses<CUresult, CUDA_ERROR_NOT_SUPPORTED,
                              CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_UNKNOWN> {
  static constexpr std::string_view kSearchNames[] = {"cuda", "nvcuda"};
};

}  // namespace pelmo::gpu::driver::sys
