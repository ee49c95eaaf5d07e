#include "gpu/driver/safe/core/profiler.h"

#include "gpu/driver/result/result.h"
#include "gpu/driver/sys/sys.h"

namespace pelmo::gpu::driver::safe {

std::expected<void, DriverError> profiler_start() { return result::to_result(sys::cuProfilerStart()); }

std::expected<void, DriverError> profiler_stop() { return result::to_result(sys::cuProfilerStop()); }

Profiler::~Profiler() { (void)sys::cuProfilerStop(); }

}  // namespace pelmo::gpu::driver::safe
