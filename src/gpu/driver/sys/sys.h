// The CUDA driver API: its entry-point table `Lib`, `culib()` and one wrapper per entry point,
// under NVIDIA's names in this namespace. The library is opened on the first call of any wrapper.
#pragma once

#include "gpu/driver/sys/types.h"
#include "gpu/loader/library_cell.h"

namespace pelmo::gpu::driver::sys {

#define PELMO_ENTRY_POINTS "gpu/driver/sys/entry_points.inc"
#include "gpu/loader/table.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::driver::sys
