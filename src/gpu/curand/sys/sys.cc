#include "gpu/curand/sys/sys.h"

#include <string_view>

#include "gpu/loader/loader.h"

namespace pelmo::gpu::curand::sys {

#define PELMO_ENTRY_POINTS "gpu/curand/sys/entry_points.inc"
#define PELMO_SEARCH_NAMES \
  { "curand" }
#include "gpu/loader/table_impl.inc"
#undef PELMO_SEARCH_NAMES
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::curand::sys
