// The status enumeration of the CUDA driver API and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::sys {

#define PELMO_STATUS_ENUM cudaError_enum
#define PELMO_STATUS_LIST "gpu/driver/sys/status.inc"
#include "gpu/loader/status_table.inc"

}  // namespace pelmo::gpu::driver::sys
