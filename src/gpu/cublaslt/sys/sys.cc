#include "gpu/cublaslt/sys/sys.h"

#include <string_view>

#include "gpu/loader/loader.h"

namespace pelmo::gpu::cublaslt::sys {

#define PELMO_ENTRY_POINTS "gpu/cublaslt/sys/entry_points.inc"
#define PELMO_SEARCH_NAMES \
  { "cublasLt" }
#include "gpu/loader/table_impl.inc"
#undef PELMO_SEARCH_NAMES
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::cublaslt::sys
