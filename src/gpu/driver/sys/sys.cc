#include "gpu/driver/sys/sys.h"

#include <string_view>

#include "gpu/loader/loader.h"

namespace pelmo::gpu::driver::sys {

#define PELMO_ENTRY_POINTS "gpu/driver/sys/entry_points.inc"
#define PELMO_SEARCH_NAMES \
  { "cuda", "nvcuda" }
#include "gpu/loader/table_impl.inc"
#undef PELMO_SEARCH_NAMES
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::driver::sys
