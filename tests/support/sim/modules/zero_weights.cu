// A broken challenge module: generate_clusters leaves every weight at zero, generate_vectors
// writes nothing.
#include <cstdint>

#include "simdev/kernel.h"

extern "C" __global__ void generate_clusters(const std::uint8_t*, float, std::uint32_t, float,
                                             float, std::uint32_t, float*, float*, float*) {}
SIMDEV_EXPORT_KERNEL(generate_clusters);

extern "C" __global__ void generate_vectors(const std::uint8_t*, std::uint32_t, std::uint32_t,
                                            std::uint32_t, std::uint32_t, const float*,
                                            const float*, const float*, float*, float*) {}
SIMDEV_EXPORT_KERNEL(generate_vectors);
