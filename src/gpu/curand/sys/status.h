// The status enumeration of cuRAND and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/curand/sys/types.h"

namespace pelmo::gpu::curand::sys {

enum curandStatus : int {
#define PELMO_STATUS(name, value) name = value,
#include "gpu/curand/sys/status.inc"
#undef PELMO_STATUS
};

// The enumerator's name, or an empty view for a value that is not in the table (a newer library
// may return one).
[[nodiscard]] constexpr std::string_view status_name(curandStatus status) noexcept {
  switch (static_cast<int>(status)) {
#define PELMO_STATUS(name, value) \
  case value:                     \
    return #name;
#include "gpu/curand/sys/status.inc"
#undef PELMO_STATUS
    default:
      return {};
  }
}

}  // namespace pelmo::gpu::curand::sys
