/*
 * Includes the loader's shared table implementation inside this namespace, with PELMO_ENTRY_POINTS
 * naming cuBLASLt's list.
 */
#include "gpu/cublaslt/sys/sys.h"

#include <string_view>

#include "gpu/cublaslt/sys/library.h"
#include "gpu/loader/loader.h"

namespace pelmo::gpu::cublaslt::sys {

#define PELMO_ENTRY_POINTS "gpu/cublaslt/sys/entry_points.inc"
#include "gpu/loader/table_impl.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::cublaslt::sys
