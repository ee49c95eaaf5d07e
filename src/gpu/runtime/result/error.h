// The runtime API's error value and status conversion.
#pragma once

#include <expected>
#include <string_view>

#include "gpu/common/status_error.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::result {

struct RuntimeErrorTraits {
  using Status = sys::cudaError_t;
  static constexpr std::string_view kTypeName = "RuntimeError";
  static constexpr std::string_view status_name(Status status) { return sys::status_name(status); }
  // `cudaGetErrorName`'s and `cudaGetErrorString`'s texts for the code (they load the runtime
  // library if needed); a runtime that returns no text gives an empty one.
  static const char* error_name(Status status);
  static const char* error_string(Status status);
};

// A runtime status other than cudaSuccess. Prints as RuntimeError(NAME, "description"), the
// description being `cudaGetErrorString`'s text.
using RuntimeError = common::LibraryError<RuntimeErrorTraits>;
using common::to_string;

// Success for cudaSuccess, else the RuntimeError holding `status`.
[[nodiscard]] constexpr std::expected<void, RuntimeError> to_result(sys::cudaError_t status) {
  return common::check_status<RuntimeError>(status);
}

}  // namespace pelmo::gpu::runtime::result
