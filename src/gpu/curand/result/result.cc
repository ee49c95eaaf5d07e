/*
 * Forwards each operation to one cuRAND entry point and turns the returned status into an expected
 * value. No state is kept here: the caller owns the raw generator from creation until it passes it
 * to destroy_generator. Stream, seed and offset are set on that generator, and the generate
 * functions then write through it. Those take device addresses and element counts, not byte sizes.
 */
#include "gpu/curand/result/result.h"

#include "gpu/curand/sys/sys.h"

namespace pelmo::gpu::curand::result {

Result<sys::curandGenerator_t> create_generator() {
  return create_generator_kind(sys::CURAND_RNG_PSEUDO_DEFAULT);
}

Result<sys::curandGenerator_t> create_generator_kind(sys::curandRngType_t kind) {
  sys::curandGenerator_t generator = nullptr;
  return common::value_on_success<CurandError>(
      sys::curandCreateGenerator(&generator, kind), generator);
}

Result<void> set_seed(sys::curandGenerator_t generator, std::uint64_t seed) {
  return to_result(sys::curandSetPseudoRandomGeneratorSeed(generator, seed));
}

// The offset is an absolute position in the sequence, not a step from the current one: 0 goes back
// to the start.
Result<void> set_offset(sys::curandGenerator_t generator, std::uint64_t offset) {
  return to_result(sys::curandSetGeneratorOffset(generator, offset));
}

// Only the raw handle is passed on, so the caller must keep the stream alive while the generator
// is bound to it.
Result<void> set_stream(sys::curandGenerator_t generator, sys::cudaStream_t stream) {
  return to_result(sys::curandSetStream(generator, stream));
}

Result<void> destroy_generator(sys::curandGenerator_t generator) {
  return to_result(sys::curandDestroyGenerator(generator));
}

namespace generate {

// cuRAND declares its 32- and 64-bit unsigned outputs as unsigned int / unsigned long long.
static_assert(sizeof(unsigned int) == sizeof(std::uint32_t));
// The pointer casts below rely on these equal sizes: a count of 8 covers 32 or 64 bytes on both
// sides of the cast.
static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));

Result<void> uniform_f32(sys::curandGenerator_t generator, float* out, std::size_t count) {
  return to_result(sys::curandGenerateUniform(generator, out, count));
}

Result<void> uniform_f64(sys::curandGenerator_t generator, double* out, std::size_t count) {
  return to_result(sys::curandGenerateUniformDouble(generator, out, count));
}

Result<void> uniform_u32(sys::curandGenerator_t generator, std::uint32_t* out, std::size_t count) {
  return to_result(sys::curandGenerate(generator, reinterpret_cast<unsigned int*>(out), count));
}

Result<void> uniform_u64(sys::curandGenerator_t generator, std::uint64_t* out, std::size_t count) {
  // On platforms where std::uint64_t is unsigned long, it is a distinct type from unsigned long
  // long despite the equal size, so the pointer does not convert without the cast.
  return to_result(
      sys::curandGenerateLongLong(generator, reinterpret_cast<unsigned long long*>(out), count));
}

Result<void> normal_f32(sys::curandGenerator_t generator, float* out, std::size_t count, float mean,
                        float std_dev) {
  return to_result(sys::curandGenerateNormal(generator, out, count, mean, std_dev));
}

Result<void> normal_f64(sys::curandGenerator_t generator, double* out, std::size_t count,
                        double mean, double std_dev) {
  return to_result(sys::curandGenerateNormalDouble(generator, out, count, mean, std_dev));
}

// `mean` and `std_dev` describe the underlying normal distribution, not the values written: a mean
// of 0 gives values with median 1.
Result<void> log_normal_f32(sys::curandGenerator_t generator, float* out, std::size_t count,
                            float mean, float std_dev) {
  return to_result(sys::curandGenerateLogNormal(generator, out, count, mean, std_dev));
}

Result<void> log_normal_f64(sys::curandGenerator_t generator, double* out, std::size_t count,
                            double mean, double std_dev) {
  return to_result(sys::curandGenerateLogNormalDouble(generator, out, count, mean, std_dev));
}

Result<void> poisson_u32(sys::curandGenerator_t generator, std::uint32_t* out, std::size_t count,
                         double lambda) {
  return to_result(
      sys::curandGeneratePoisson(generator, reinterpret_cast<unsigned int*>(out), count, lambda));
}

}  // namespace generate

}  // namespace pelmo::gpu::curand::result
