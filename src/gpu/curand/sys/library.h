// cuRAND's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
// cuRAND has no "not supported" status: its stubs answer its internal-error status, the one that
// makes no claim about the caller's input.
#pragma once

#include "gpu/curand/sys/status.h"
#include "gpu/loader/library_descriptor.h"

namespace pelmo::gpu::curand::sys {

struct Library
    : loader::LibraryStatuses<curandStatus_t, CURAND_STATUS_INTERNAL_ERROR,
                              CURAND_STATUS_ALLOCATION_FAILED, CURAND_STATUS_INTERNAL_ERROR> {
  static constexpr std::string_view kSearchNames[] = {"curand"};
};

}  // namespace pelmo::gpu::curand::sys
