/*
 * Instantiates the loader's shared table code for cuRAND; the macro names the entry-point list and
 * must precede the include.
 */
#include "gpu/curand/sys/sys.h"

#include <string_view>

#include "gpu/curand/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::curand::sys {

#define PELMO_ENTRY_POINTS "gpu/curand/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::curand::sys
