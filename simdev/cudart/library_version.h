// The version properties (libraryPropertyType) that the simulated math libraries report.
#pragma once

#include <optional>

#include "gpu/runtime/sys/types.h"

namespace pelmo::simdev {

struct LibraryVersion {
  int major, minor, patch;

  // MAJOR_VERSION, MINOR_VERSION or PATCH_LEVEL; none for another type.
  std::optional<int> property(int type) const {
    namespace runtime_api = ::pelmo::gpu::runtime::sys;
    switch (type) {
      case runtime_api::MAJOR_VERSION:
        return major;
      case runtime_api::MINOR_VERSION:
        return minor;
      case runtime_api::PATCH_LEVEL:
        return patch;
      default:
        return std::nullopt;
    }
  }
};

}  // namespace pelmo::simdev
