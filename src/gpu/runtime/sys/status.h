// The status enumeration of the CUDA runtime API and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::sys {

#define PELMO_STATUS_ENUM cudaError
#define PELMO_STATUS_LIST "gpu/runtime/sys/status.inc"
#include "gpu/loader/status_table.inc"

}  // namespace pelmo::gpu::runtime::sys
