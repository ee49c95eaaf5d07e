/*
 * Expands the shared table implementation over the CUDA driver's entry-point list, inside the
 * driver's own namespace.
 */
#include "gpu/driver/sys/sys.h"

#include <string_view>

#include "gpu/driver/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::driver::sys {

#define PELMO_ENTRY_POINTS "gpu/driver/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::driver::sys
