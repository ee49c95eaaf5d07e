/*
 * Passes start and stop straight to the result layer, returning its errors unchanged.
 */
#include "gpu/driver/safe/core/profiler.h"

#include "gpu/driver/result/result.h"

namespace pelmo::gpu::driver::safe {

std::expected<void, DriverError> profiler_start() { return result::profiler::start(); }

std::expected<void, DriverError> profiler_stop() { return result::profiler::stop(); }

// Stops even if profiler_start() failed or was never called; only profiler_stop() reports a
// failure.
Profiler::~Profiler() { (void)result::profiler::stop(); }

}  // namespace pelmo::gpu::driver::safe
