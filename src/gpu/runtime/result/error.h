// The runtime API's error value and status conversion.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "gpu/driver/result/status_error.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::result {

// A runtime status other than cudaSuccess. Prints as RuntimeError(NAME, "description"), the
// description being `cudaGetErrorString`'s text (printing loads the runtime library if needed).
class RuntimeError : public driver::result::detail::StatusError<RuntimeError, sys::cudaError_t> {
 public:
  static constexpr std::string_view kTypeName = "RuntimeError";

  // Fatal for cudaSuccess.
  constexpr explicit RuntimeError(sys::cudaError_t status,
                                  std::source_location where = std::source_location::current())
      : StatusError(status, where) {}

  // `cudaGetErrorName`'s and `cudaGetErrorString`'s texts for the code; never null (a runtime
  // that returns no text gives an empty one).
  [[nodiscard]] const char* error_name() const;
  [[nodiscard]] const char* error_string() const;
};

[[nodiscard]] std::string to_string(const RuntimeError& error);

// Success for cudaSuccess, else the RuntimeError holding `status`.
[[nodiscard]] constexpr std::expected<void, RuntimeError> to_result(sys::cudaError_t status) {
  return driver::result::detail::check_status<RuntimeError>(status);
}

}  // namespace pelmo::gpu::runtime::result
