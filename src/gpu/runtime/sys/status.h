// The status enumeration of the CUDA runtime API and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::sys {

enum cudaError : int {
#define PELMO_STATUS(name, value) name = value,
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS
};

// The enumerator's name, or an empty view for a value that is not in the table (a newer library
// may return one).
[[nodiscard]] constexpr std::string_view status_name(cudaError status) noexcept {
  switch (static_cast<int>(status)) {
#define PELMO_STATUS(name, value) \
  case value:                     \
    return #name;
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS
    default:
      return {};
  }
}

}  // namespace pelmo::gpu::runtime::sys
