// The status enumeration of NVRTC and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::sys {

#define PELMO_STATUS_ENUM nvrtcResult
#define PELMO_STATUS_LIST "gpu/nvrtc/sys/status.inc"
#include "gpu/loader/status_table.inc"

}  // namespace pelmo::gpu::nvrtc::sys
