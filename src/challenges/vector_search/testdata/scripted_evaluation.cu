// A stand-in for the challenge module that only scores, with a scripted outcome: the total is
// always 25 and the error code is the solution's first index. It has no generation kernels.
#include <cstdint>

#include "simdev/kernel.h"

extern "C" __global__ void evaluate_total_distance(std::uint32_t, std::uint32_t, std::uint32_t,
                                                   const float*, const float*,
                                                   const std::uint64_t* indexes,
                                                   float* total_distance,
                                                   std::uint32_t* error_code) {
  *total_distance = 25.0f;
  *error_code = static_cast<std::uint32_t>(indexes[0]);
}
SIMDEV_EXPORT_KERNEL(evaluate_total_distance);
