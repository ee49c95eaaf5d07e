#include "gpu/cublas/sys/sys.h"

#include <string_view>

#include "gpu/loader/loader.h"

namespace pelmo::gpu::cublas::sys {

#define PELMO_ENTRY_POINTS "gpu/cublas/sys/entry_points.inc"
#define PELMO_SEARCH_NAMES \
  { "cublas" }
#include "gpu/loader/table_impl.inc"
#undef PELMO_SEARCH_NAMES
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::cublas::sys
