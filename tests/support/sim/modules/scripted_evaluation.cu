// A stand-in for the challenge module that only scores, with a scripted outcome: the total is
// always 25 and the error code is the solution's first index. It has no generation kernels. It
// keeps the addresses of the total and code buffers of its last launch in two globals, so a test
// can tell the host's two result buffers apart.
#include <cstdint>

#include "simdev/kernel.h"

__device__ std::uint64_t scripted_total_address = 0;
__device__ std::uint64_t scripted_code_address = 0;
SIMDEV_EXPORT_GLOBAL(scripted_total_address);
SIMDEV_EXPORT_GLOBAL(scripted_code_address);

extern "C" __global__ void evaluate_total_distance(std::uint32_t, std::uint32_t, std::uint32_t,
                                                   const float*, const float*,
                                                   const std::uint64_t* indexes,
                                                   float* total_distance,
                                                   std::uint32_t* error_code) {
  scripted_total_address = reinterpret_cast<std::uint64_t>(total_distance);
  scripted_code_address = reinterpret_cast<std::uint64_t>(error_code);
  *total_distance = 25.0f;
  *error_code = static_cast<std::uint32_t>(indexes[0]);
}
SIMDEV_EXPORT_KERNEL(evaluate_total_distance);
