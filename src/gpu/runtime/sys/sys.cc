/*
 * Expands the loader's shared table code inside this namespace, over the CUDA runtime's own list
 * of entry points.
 */
#include "gpu/runtime/sys/sys.h"

#include <string_view>

#include "gpu/runtime/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::runtime::sys {

#define PELMO_ENTRY_POINTS "gpu/runtime/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::runtime::sys
