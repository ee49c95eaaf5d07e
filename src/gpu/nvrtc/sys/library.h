// NVRTC's descriptor: search names and stand-in statuses
// (gpu/loader/library_descriptor.h).
// NVRTC has no "not supported" status: its stubs answer its internal-error status, the one that
// makes no claim about the caller's input.
#pragma once

#include "gpu/loader/library_descriptor.h"
#include "gpu/nvrtc/sys/status.h"

namespace pelmo::gpu::nvrtc::sys {

struct Library
    : loader::LibraryStatuses<nvrtcResult, NVRTC_ERROR_INTERNAL_ERROR,
                              NVRTC_ERROR_OUT_OF_MEMORY, NVRTC_ERROR_INTERNAL_ERROR> {
  static constexpr std::string_view kSearchNames[] = {"nvrtc"};
};

}  // namespace pelmo::gpu::nvrtc::sys
