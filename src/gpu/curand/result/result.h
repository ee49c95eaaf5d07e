// cuRAND's result layer: each operation calls the entry point it names and converts the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "gpu/curand/result/error.h"
#include "gpu/curand/sys/types.h"

namespace pelmo::gpu::curand::result {

template <class T>
using Result = std::expected<T, CurandError>;

// A generator of NVIDIA's default pseudo-random kind (100).
[[nodiscard]] Result<sys::curandGenerator_t> create_generator();
[[nodiscard]] Result<sys::curandGenerator_t> create_generator_kind(sys::curandRngType_t kind);
[[nodiscard]] Result<void> set_seed(sys::curandGenerator_t generator, std::uint64_t seed);
[[nodiscard]] Result<void> set_offset(sys::curandGenerator_t generator, std::uint64_t offset);
[[nodiscard]] Result<void> set_stream(sys::curandGenerator_t generator, sys::cudaStream_t stream);
[[nodiscard]] Result<void> destroy_generator(sys::curandGenerator_t generator);

// Fills `count` elements at the device address `out`.
namespace generate {
[[nodiscard]] Result<void> uniform_f32(sys::curandGenerator_t generator, float* out,
                                       std::size_t count);
[[nodiscard]] Result<void> uniform_f64(sys::curandGenerator_t generator, double* out,
                                       std::size_t count);
[[nodiscard]] Result<void> uniform_u32(sys::curandGenerator_t generator, std::uint32_t* out,
                                       std::size_t count);
[[nodiscard]] Result<void> uniform_u64(sys::curandGenerator_t generator, std::uint64_t* out,
                                       std::size_t count);
[[nodiscard]] Result<void> normal_f32(sys::curandGenerator_t generator, float* out,
                                      std::size_t count, float mean, float std_dev);
[[nodiscard]] Result<void> normal_f64(sys::curandGenerator_t generator, double* out,
                                      std::size_t count, double mean, double std_dev);
[[nodiscard]] Result<void> log_normal_f32(sys::curandGenerator_t generator, float* out,
                                          std::size_t count, float mean, float std_dev);
[[nodiscard]] Result<void> log_normal_f64(sys::curandGenerator_t generator, double* out,
                                          std::size_t count, double mean, double std_dev);
[[nodiscard]] Result<void> poisson_u32(sys::curandGenerator_t generator, std::uint32_t* out,
                                       std::size_t count, double lambda);
}  // namespace generate

}  // namespace pelmo::gpu::curand::result
