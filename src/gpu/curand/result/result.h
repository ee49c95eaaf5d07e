// cuRAND's result layer: each operation calls the entry point it names and converts the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "gpu/curand/result/error.h"
#include "gpu/curand/sys/types.h"

namespace pelmo::gpu::curand::result {

/// What every operation returns: its value, or the CurandError of a failing status.
template <class T>
using Result = std::expected<T, CurandError>;

// A generator of NVIDIA's default pseudo-random kind (100).
[[nodiscard]] Result<sys::curandGenerator_t> create_generator();
/// curandCreateGenerator of `kind`.
[[nodiscard]] Result<sys::curandGenerator_t> create_generator_kind(sys::curandRngType_t kind);
/// curandSetPseudoRandomGeneratorSeed.
[[nodiscard]] Result<void> set_seed(sys::curandGenerator_t generator, std::uint64_t seed);
/// curandSetGeneratorOffset.
[[nodiscard]] Result<void> set_offset(sys::curandGenerator_t generator, std::uint64_t offset);
/// curandSetStream: later generation is queued on `stream`.
[[nodiscard]] Result<void> set_stream(sys::curandGenerator_t generator, sys::cudaStream_t stream);
/// curandDestroyGenerator.
[[nodiscard]] Result<void> destroy_generator(sys::curandGenerator_t generator);

// Fills `count` elements at the device address `out`.
namespace generate {
/// curandGenerateUniform: floats in (0, 1].
[[nodiscard]] Result<void> uniform_f32(sys::curandGenerator_t generator, float* out,
                                       std::size_t count);
/// curandGenerateUniformDouble: doubles in (0, 1].
[[nodiscard]] Result<void> uniform_f64(sys::curandGenerator_t generator, double* out,
                                       std::size_t count);
/// curandGenerate: 32-bit integers.
[[nodiscard]] Result<void> uniform_u32(sys::curandGenerator_t generator, std::uint32_t* out,
                                       std::size_t count);
/// curandGenerateLongLong: 64-bit integers (64-bit quasi-random generators only).
[[nodiscard]] Result<void> uniform_u64(sys::curandGenerator_t generator, std::uint64_t* out,
                                       std::size_t count);
/// curandGenerateNormal: floats of the normal distribution.
[[nodiscard]] Result<void> normal_f32(sys::curandGenerator_t generator, float* out,
                                      std::size_t count, float mean, float std_dev);
/// curandGenerateNormalDouble: doubles of the normal distribution.
[[nodiscard]] Result<void> normal_f64(sys::curandGenerator_t generator, double* out,
                                      std::size_t count, double mean, double std_dev);
/// curandGenerateLogNormal: floats of the log-normal distribution.
[[nodiscard]] Result<void> log_normal_f32(sys::curandGenerator_t generator, float* out,
                                          std::size_t count, float mean, float std_dev);
/// curandGenerateLogNormalDouble: doubles of the log-normal distribution.
[[nodiscard]] Result<void> log_normal_f64(sys::curandGenerator_t generator, double* out,
                                          std::size_t count, double mean, double std_dev);
/// curandGeneratePoisson: integers of the Poisson distribution of `lambda`.
[[nodiscard]] Result<void> poisson_u32(sys::curandGenerator_t generator, std::uint32_t* out,
                                       std::size_t count, double lambda);
}  // namespace generate

}  // namespace pelmo::gpu::curand::result
