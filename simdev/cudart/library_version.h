// The version properties (libraryPropertyType) that the simulated math libraries report.
#pragma once

#include <optional>

namespace pelmo::simdev {

struct LibraryVersion {
  int major, minor, patch;

  // MAJOR_VERSION (0), MINOR_VERSION (1) or PATCH_LEVEL (2); none for another type.
  std::optional<int> property(int type) const {
    switch (type) {
      case 0:
        return major;
      case 1:
        return minor;
      case 2:
        return patch;
      default:
        return std::nullopt;
    }
  }
};

}  // namespace pelmo::simdev
