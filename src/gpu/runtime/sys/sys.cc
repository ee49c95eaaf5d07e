#include "gpu/runtime/sys/sys.h"

#include <string_view>

#include "gpu/loader/loader.h"

namespace pelmo::gpu::runtime::sys {

#define PELMO_ENTRY_POINTS "gpu/runtime/sys/entry_points.inc"
#define PELMO_SEARCH_NAMES \
  { "cudart" }
#include "gpu/loader/table_impl.inc"
#undef PELMO_SEARCH_NAMES
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::runtime::sys
