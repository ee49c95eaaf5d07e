// The runtime API's error value and status conversion.
#pragma once

#include <expected>
#include <string_view>

#include "gpu/common/status_error.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::result {

/// What LibraryError needs to know of the runtime API's statuses.
struct RuntimeErrorTraits {
  using Status = sys::cudaError_t;                               ///< the runtime's status type
  static constexpr std::string_view kTypeName = "RuntimeError";  ///< the printed type name
  /// The status's name ("cudaErrorMemoryAllocation"), empty for one missing from the table.
  static constexpr std::string_view status_name(Status status) { return sys::status_name(status); }
  // `cudaGetErrorName`'s and `cudaGetErrorString`'s texts for the code (they load the runtime
  // library if needed); a runtime that returns no text gives an empty one.
  static const char* error_name(Status status);
  static const char* error_string(Status status);  ///< See error_name.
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
