/*
 * Expands the shared table implementation over cuBLAS's entry-point list, which the macro must
 * name before the include.
 */
#include "gpu/cublas/sys/sys.h"

#include <string_view>

#include "gpu/cublas/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::cublas::sys {

#define PELMO_ENTRY_POINTS "gpu/cublas/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::cublas::sys
