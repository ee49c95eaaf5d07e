/*
 * Builds NVRTC's side of the shared loader by including the common table implementation with
 * NVRTC's own entry-point list.
 */
#include "gpu/nvrtc/sys/sys.h"

#include <string_view>

#include "gpu/nvrtc/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::nvrtc::sys {

#define PELMO_ENTRY_POINTS "gpu/nvrtc/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::nvrtc::sys
