// The driver's profiler switches; `Profiler` stops profiling when it is released.
#pragma once

#include <expected>

#include "gpu/driver/result/error.h"

namespace pelmo::gpu::driver::safe {

using result::DriverError;

[[nodiscard]] std::expected<void, DriverError> profiler_start();
[[nodiscard]] std::expected<void, DriverError> profiler_stop();

class Profiler {
 public:
  Profiler() noexcept = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler();
};

}  // namespace pelmo::gpu::driver::safe
