// The NVRTC: its entry-point table `Lib`, `culib()` and one wrapper per entry point, under
// NVIDIA's names in this namespace. The library is opened on the first call of any wrapper.
#pragma once

#include "gpu/loader/library_cell.h"
#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::sys {

#define PELMO_ENTRY_POINTS "gpu/nvrtc/sys/entry_points.inc"
#include "gpu/loader/table.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::nvrtc::sys
