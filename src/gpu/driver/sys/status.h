// The status enumeration of the CUDA driver API and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::sys {

enum cudaError_enum : int {
#define PELMO_STATUS(name, value) name = value,
#include "gpu/driver/sys/status.inc"
#undef PELMO_STATUS
};

// The enumerator's name, or an empty view for a value that is not in the table (a newer library
// may return one).
[[nodiscard]] constexpr std::string_view status_name(cudaError_enum status) noexcept {
  switch (static_cast<int>(status)) {
#define PELMO_STATUS(name, value) \
  case value:                     \
    return #name;
#include "gpu/driver/sys/status.inc"
#undef PELMO_STATUS
    default:
      return {};
  }
}

}  // namespace pelmo::gpu::driver::sys
