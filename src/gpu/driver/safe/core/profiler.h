// The driver's profiler switches; `Profiler` stops profiling when it is released.
#pragma once

#include <expected>

#include "gpu/driver/result/error.h"

namespace pelmo::gpu::driver::safe {

using result::DriverError;

/// Starts the profiler's collection (cuProfilerStart).
[[nodiscard]] std::expected<void, DriverError> profiler_start();
/// Stops the profiler's collection (cuProfilerStop).
[[nodiscard]] std::expected<void, DriverError> profiler_stop();

/// Stops profiling when destroyed (a failure is ignored); it starts nothing itself.
class Profiler {
 public:
  Profiler() noexcept = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler();
};

}  // namespace pelmo::gpu::driver::safe
