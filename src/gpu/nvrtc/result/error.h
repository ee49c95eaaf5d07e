// NVRTC's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/driver/result/status_error.h"
#include "gpu/nvrtc/sys/status.h"
#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::result {

// A NVRTC status other than NVRTC_SUCCESS. Prints as NvrtcError(NAME), NAME being the status's name
// or, for a status missing from the table, its number.
class NvrtcError : public driver::result::detail::StatusError<NvrtcError, sys::nvrtcResult> {
 public:
  static constexpr std::string_view kTypeName = "NvrtcError";

  // Fatal for NVRTC_SUCCESS.
  constexpr explicit NvrtcError(sys::nvrtcResult status,
                                std::source_location where = std::source_location::current())
      : StatusError(status, where) {}
};

[[nodiscard]] std::string to_string(const NvrtcError& error);

// Success for NVRTC_SUCCESS, else the NvrtcError holding `status`.
[[nodiscard]] constexpr std::expected<void, NvrtcError> to_result(sys::nvrtcResult status) {
  return driver::result::detail::check_status<NvrtcError>(status);
}

}  // namespace pelmo::gpu::nvrtc::result
