// The CUDA runtime's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
#pragma once

#include "gpu/loader/library_descriptor.h"
#include "gpu/runtime/sys/status.h"

namespace pelmo::gpu::runtime::sys {

struct Library
    : loader::LibraryStatuses<cudaError_t, cudaErrorNotSupported,
                              cudaErrorMemoryAllocation, cudaErrorUnknown> {
  static constexpr std::string_view kSearchNames[] = {"cudart"};
};

}  // namespace pelmo::gpu::runtime::sys
