// The status enumeration of cuRAND and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/curand/sys/types.h"

namespace pelmo::gpu::curand::sys {

#define PELMO_STATUS_ENUM curandStatus
#define PELMO_STATUS_LIST "gpu/curand/sys/status.inc"
#include "gpu/loader/status_table.inc"

}  // namespace pelmo::gpu::curand::sys
