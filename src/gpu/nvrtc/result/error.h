// NVRTC's error value and status conversion.
#pragma once

#include <expected>
#include <string_view>

#include "gpu/common/status_error.h"
#include "gpu/nvrtc/sys/status.h"
#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::result {

/// What LibraryError needs to know of NVRTC's statuses.
struct NvrtcErrorTraits {
  /// The library's status type.
  using Status = sys::nvrtcResult;
  static constexpr std::string_view kTypeName = "NvrtcError";  ///< the printed type name
  /// The status's name, empty for one missing from the table.
  static constexpr std::string_view status_name(Status status) { return sys::status_name(status); }
};

// A NVRTC status other than NVRTC_SUCCESS. Prints as NvrtcError(NAME), NAME being the status's name
// or, for a status missing from the table, its number.
using NvrtcError = common::LibraryError<NvrtcErrorTraits>;
using common::to_string;

// Success for NVRTC_SUCCESS, else the NvrtcError holding `status`.
[[nodiscard]] constexpr std::expected<void, NvrtcError> to_result(sys::nvrtcResult status) {
  return common::check_status<NvrtcError>(status);
}

}  // namespace pelmo::gpu::nvrtc::result
